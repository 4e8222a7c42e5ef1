/* The host's events, semaphores, clock and thread names on Windows, as
 * libobs has them there: kernel events and semaphores (a wait blocks until
 * signalled; an auto-reset event wakes one waiter and resets), the
 * performance counter as the monotonic clock, and thread descriptions. */
#include <util/platform.h>
#include <util/threading.h>

#include <windows.h>

#include <errno.h>
#include <stdlib.h>

/* Wraps Win32 kernel objects in heap-allocated structs behind the os_event and os_sem handles, and
   adds clock, sleep and thread naming. Init creates the kernel object and then its wrapper;
   destroy releases both, so no thread may still be using the handle. Wait results are translated
   to 0 or an error value. */
struct os_event_data {
	HANDLE handle;
};

struct os_sem_data {
	HANDLE handle;
};

int os_event_init(os_event_t **event, enum os_event_type type)
{
	/* The event starts unsignalled, so a wait blocks until the first os_event_signal. */
	HANDLE handle = CreateEventW(NULL, type == OS_EVENT_TYPE_MANUAL, FALSE, NULL);
	if (!handle)
		return -1;
	struct os_event_data *e = malloc(sizeof(*e));
	if (!e) {
		/* Without the wrapper nobody could close the handle later. */
		CloseHandle(handle);
		return -1;
	}
	e->handle = handle;
	*event = e;
	return 0;
}

void os_event_destroy(os_event_t *event)
{
	if (!event)
		return;
	CloseHandle(event->handle);
	free(event);
}

int os_event_wait(os_event_t *event)
{
	if (!event)
		return EINVAL;
	return WaitForSingleObject(event->handle, INFINITE) == WAIT_OBJECT_0 ? 0 : EINVAL;
}

int os_event_timedwait(os_event_t *event, unsigned long milliseconds)
{
	if (!event)
		return EINVAL;
	DWORD r = WaitForSingleObject(event->handle, (DWORD)milliseconds);
	if (r == WAIT_OBJECT_0)
		return 0;
	return r == WAIT_TIMEOUT ? ETIMEDOUT : EINVAL;
}

int os_event_try(os_event_t *event)
{
	if (!event)
		return EINVAL;
	/* A zero timeout polls. On an auto-reset event a successful try also consumes the signal. */
	DWORD r = WaitForSingleObject(event->handle, 0);
	if (r == WAIT_OBJECT_0)
		return 0;
	return r == WAIT_TIMEOUT ? EAGAIN : EINVAL;
}

int os_event_signal(os_event_t *event)
{
	if (!event)
		return EINVAL;
	return SetEvent(event->handle) ? 0 : EINVAL;
}

void os_event_reset(os_event_t *event)
{
	if (event)
		ResetEvent(event->handle);
}

int os_sem_init(os_sem_t **sem, int value)
{
	HANDLE handle = CreateSemaphoreW(NULL, value, 0x7FFFFFFF, NULL);
	if (!handle)
		return -1;
	struct os_sem_data *s = malloc(sizeof(*s));
	if (!s) {
		CloseHandle(handle);
		return -1;
	}
	s->handle = handle;
	*sem = s;
	return 0;
}

void os_sem_destroy(os_sem_t *sem)
{
	if (!sem)
		return;
	CloseHandle(sem->handle);
	free(sem);
}

int os_sem_post(os_sem_t *sem)
{
	if (!sem)
		return -1;
	return ReleaseSemaphore(sem->handle, 1, NULL) ? 0 : -1;
}

int os_sem_wait(os_sem_t *sem)
{
	if (!sem)
		return -1;
	return WaitForSingleObject(sem->handle, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
}

uint64_t os_gettime_ns(void)
{
	static LARGE_INTEGER frequency;
	if (!frequency.QuadPart)
		QueryPerformanceFrequency(&frequency);
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	uint64_t f = (uint64_t)frequency.QuadPart;
	uint64_t c = (uint64_t)now.QuadPart;
	/* Whole seconds and remainder are scaled separately, because c * 1000000000 would overflow 64
	   bits after about 30 minutes at 10 MHz. With f = 10000000 and c = 25000003 this gives
	   2000000000 + 500000300 ns. */
	return c / f * 1000000000ULL + c % f * 1000000000ULL / f;
}

void os_sleep_ms(uint32_t duration)
{
	Sleep(duration);
}

void os_set_thread_name(const char *name)
{
	/* SetThreadDescription exists from Windows 10 1607 on. */
	typedef HRESULT(WINAPI * set_description_fn)(HANDLE, PCWSTR);
	/* Looking the function up at run time lets the program start on systems that lack it; there
	   the name is simply not set. */
	HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
	set_description_fn set_description =
		kernel ? (set_description_fn)(void *)GetProcAddress(kernel, "SetThreadDescription")
		       : NULL;
	wchar_t wide[256];
	/* The length -1 converts the terminator too. A name that does not fit in 256 wide characters
	   fails to convert and is skipped. */
	if (!set_description || !name ||
	    !MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, (int)(sizeof(wide) / sizeof(wide[0]))))
		return;
	set_description(GetCurrentThread(), wide);
}
