/* The trusted roots on Windows: every certificate of the system store "ROOT"
 * (CertOpenSystemStoreW without a provider: the current user's view, which
 * includes the machine's roots), in DER. */
#include "net_trusted_roots.h"

#include <windows.h>
#include <wincrypt.h>

int net_each_trusted_root(net_trusted_root_fn add, void *context)
{
	HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
	if (!store)
		return (int)GetLastError();
	const CERT_CONTEXT *cert = NULL;
	while ((cert = CertEnumCertificatesInStore(store, cert)) != NULL)
		add(context, cert->pbCertEncoded, cert->cbCertEncoded);
	CertCloseStore(store, 0);
	return 0;
}
