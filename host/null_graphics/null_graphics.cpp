// A libobs graphics module that draws nothing.
//
// libobs 29 makes its main video mix, which obs_output_create reads, only
// in obs_reset_video, and that needs a graphics module. A streamer whose
// encoders take frames from memory has nothing to draw, so it hands libobs
// this module instead of libobs-opengl: every object libobs asks for is a
// record of its size and format, drawing does nothing, and mapping a
// texture or a staging surface gives memory of the right size (zeroed, so
// that anything read back is black rather than garbage). No GPU, no OpenGL
// context, no rendering threads.
//
// libobs looks every entry point up by name in this library (the names of
// libobs's own wrappers), so the library exports all of them and binds its
// own references to itself (-Bsymbolic).
#include <graphics/graphics.h>
#include <graphics/device-exports.h>
#include <graphics/matrix3.h>
#include <graphics/matrix4.h>
#include <util/bmem.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

// Holds the state libobs sets through the device_set and device_load calls and reads back through
// the matching getters. The pointers are borrowed: the device never deletes what they point to, so
// a texture or shader has to be unbound or replaced before it is destroyed, or a getter would
// follow or return a stale pointer.
struct gs_device {
	gs_texture_t *render_target = nullptr;
	gs_zstencil_t *zstencil = nullptr;
	gs_shader_t *vertex_shader = nullptr;
	gs_shader_t *pixel_shader = nullptr;
	enum gs_cull_mode cull_mode = GS_BACK;
	struct gs_rect viewport = {0, 0, 0, 0};
	bool framebuffer_srgb = false;
	enum gs_color_space space = GS_CS_SRGB;
};

// One record serves 2D, cube and volume textures alike. Depth stays 1 except for a volume texture,
// so the size computed in gs_texture_map holds for a flat one without a special case.
struct gs_texture {
	enum gs_texture_type type = GS_TEXTURE_2D;
	uint32_t width = 0, height = 0, depth = 1;
	enum gs_color_format format = GS_UNKNOWN;
	uint32_t flags = 0;
	std::vector<uint8_t> pixels; // made on the first map
};

struct gs_stage_surface {
	uint32_t width = 0, height = 0;
	enum gs_color_format format = GS_UNKNOWN;
	std::vector<uint8_t> pixels;
};

struct gs_zstencil_buffer {
	uint32_t width = 0, height = 0;
};

struct gs_sampler_state {
	struct gs_sampler_info info;
};

// The name is an owned copy. gs_shader_get_param_info hands out a pointer into it, so that pointer
// lives only as long as the shader.
struct gs_shader_param {
	std::string name;
	enum gs_shader_param_type type = GS_SHADER_PARAM_UNKNOWN;
};

// A shader knows the parameters libobs asked it for by name; each lookup
// of a new name adds one, so the effects find every parameter they use.
struct gs_shader {
	enum gs_shader_type type = GS_SHADER_VERTEX;
	std::list<gs_shader_param> params; // stable addresses
	// These two stand outside params: gs_shader_get_num_params does not count them, and a lookup
	// of "ViewProj" by name adds a separate entry to the list.
	gs_shader_param viewproj{"ViewProj", GS_SHADER_PARAM_MATRIX4X4};
	gs_shader_param world{"World", GS_SHADER_PARAM_MATRIX4X4};
};

// Takes over the vertex data at creation and frees it in gs_vertexbuffer_destroy.
struct gs_vertex_buffer {
	struct gs_vb_data *data = nullptr; // owned
};

struct gs_index_buffer {
	enum gs_index_type type = GS_UNSIGNED_SHORT;
	void *indices = nullptr; // owned (bmalloc)
	size_t num = 0;
};

// Empty types, yet each create call still returns a distinct non-null pointer, which libobs can
// tell from a failure and hand back to the matching destroy.
struct gs_timer {};
struct gs_timer_range {};
struct gs_swap_chain {};

namespace {

// Bytes in one row without padding, rounded up to a whole byte. 1920 pixels at 32 bits give 61440
// bits, so 7680 bytes; 5 pixels at 4 bits give (20 + 7) / 8 = 3. A format whose size libobs
// reports as 0 is counted as 32 bits, so the row still has room.
uint32_t row_bytes(enum gs_color_format format, uint32_t width)
{
	uint32_t bpp = gs_get_format_bpp(format);
	return (width * (bpp ? bpp : 32) + 7) / 8;
}

} // namespace

extern "C" {

const char *device_get_name(void)
{
	return "No rendering";
}

// libobs takes the OpenGL conventions on Linux; this device follows them.
int device_get_type(void)
{
	return GS_DEVICE_OPENGL;
}

// Reports a single adapter with id 0. The callback's answer, which would ask for more or end the
// listing, does not matter with one entry.
bool device_enum_adapters(bool (*callback)(void *, const char *, uint32_t), void *param)
{
	callback(param, "No rendering", 0);
	return true;
}

// The macro libobs defines while it parses effect files; it has to agree with the device type
// above, so that the effects take their OpenGL branches.
const char *device_preprocessor_name(void)
{
	return "_OPENGL";
}

// The adapter index is ignored, since there is no hardware to open. The caller owns the device
// until device_destroy.
int device_create(gs_device_t **device, uint32_t)
{
	*device = new gs_device;
	return GS_SUCCESS;
}

// Frees the device record alone; textures, shaders and buffers have their own destroy calls.
void device_destroy(gs_device_t *device)
{
	delete device;
}

void device_enter_context(gs_device_t *) {}
void device_leave_context(gs_device_t *) {}

// There is no native device behind the record, so there is no handle to give.
void *device_get_device_obj(gs_device_t *)
{
	return nullptr;
}

// The window description is ignored: the swap chain is only a handle, and loading, resizing or
// presenting it changes nothing.
gs_swapchain_t *device_swapchain_create(gs_device_t *, const struct gs_init_data *)
{
	return new gs_swap_chain;
}

void device_resize(gs_device_t *, uint32_t, uint32_t) {}

// Answers the space last given to device_set_render_target_with_color_space, or GS_CS_SRGB before
// the first such call.
enum gs_color_space device_get_color_space(gs_device_t *device)
{
	return device->space;
}

void device_update_color_space(gs_device_t *) {}

// The size is that of the bound render target: with a 1280x720 texture bound it answers 1280 and
// 720, with none bound 0 and 0. A swap chain's size plays no part.
void device_get_size(const gs_device_t *device, uint32_t *x, uint32_t *y)
{
	*x = device->render_target ? device->render_target->width : 0;
	*y = device->render_target ? device->render_target->height : 0;
}

uint32_t device_get_width(const gs_device_t *device)
{
	return device->render_target ? device->render_target->width : 0;
}

uint32_t device_get_height(const gs_device_t *device)
{
	return device->render_target ? device->render_target->height : 0;
}

// The mip level count and the initial pixels are ignored. A texture made from an image therefore
// maps as zeros, not as that image, and no pixel memory is taken until the first map.
gs_texture_t *device_texture_create(gs_device_t *, uint32_t width, uint32_t height,
				    enum gs_color_format color_format, uint32_t, const uint8_t **,
				    uint32_t flags)
{
	auto *tex = new gs_texture;
	tex->width = width;
	tex->height = height;
	tex->format = color_format;
	tex->flags = flags;
	return tex;
}

// A cube face is square, so both sides take the one size; gs_cubetexture_get_size can then answer
// with the width alone.
gs_texture_t *device_cubetexture_create(gs_device_t *, uint32_t size,
					enum gs_color_format color_format, uint32_t,
					const uint8_t **, uint32_t flags)
{
	auto *tex = new gs_texture;
	tex->type = GS_TEXTURE_CUBE;
	tex->width = tex->height = size;
	tex->format = color_format;
	tex->flags = flags;
	return tex;
}

// The only create call that sets depth; gs_texture_map multiplies by it, so a mapping covers all
// slices one after another.
gs_texture_t *device_voltexture_create(gs_device_t *, uint32_t width, uint32_t height,
				       uint32_t depth, enum gs_color_format color_format,
				       uint32_t, const uint8_t *const *, uint32_t flags)
{
	auto *tex = new gs_texture;
	tex->type = GS_TEXTURE_3D;
	tex->width = width;
	tex->height = height;
	tex->depth = depth;
	tex->format = color_format;
	tex->flags = flags;
	return tex;
}

gs_zstencil_t *device_zstencil_create(gs_device_t *, uint32_t width, uint32_t height,
				      enum gs_zstencil_format)
{
	auto *zs = new gs_zstencil_buffer;
	zs->width = width;
	zs->height = height;
	return zs;
}

// Only the size and format are kept here; the memory comes with gs_stagesurface_map.
gs_stagesurf_t *device_stagesurface_create(gs_device_t *, uint32_t width, uint32_t height,
					   enum gs_color_format color_format)
{
	auto *surf = new gs_stage_surface;
	surf->width = width;
	surf->height = height;
	surf->format = color_format;
	return surf;
}

gs_samplerstate_t *device_samplerstate_create(gs_device_t *, const struct gs_sampler_info *info)
{
	auto *state = new gs_sampler_state;
	// Copied by value, so the caller's struct need not outlive this call.
	state->info = *info;
	return state;
}

// The source text, file name and error string are all ignored: nothing is compiled, so creation
// reports no shader error. The parameter list starts empty and fills through
// gs_shader_get_param_by_name.
gs_shader_t *device_vertexshader_create(gs_device_t *, const char *, const char *, char **)
{
	auto *shader = new gs_shader;
	shader->type = GS_SHADER_VERTEX;
	return shader;
}

gs_shader_t *device_pixelshader_create(gs_device_t *, const char *, const char *, char **)
{
	auto *shader = new gs_shader;
	shader->type = GS_SHADER_PIXEL;
	return shader;
}

// Ownership of data passes to the buffer, so the caller must not free it afterwards. The flags are
// ignored, as there is no separate GPU copy to manage.
gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *, struct gs_vb_data *data, uint32_t)
{
	auto *vb = new gs_vertex_buffer;
	vb->data = data;
	return vb;
}

// Takes over the indices. They must come from bmalloc, because gs_indexbuffer_destroy gives them
// to bfree.
gs_indexbuffer_t *device_indexbuffer_create(gs_device_t *, enum gs_index_type type,
					    void *indices, size_t num, uint32_t)
{
	auto *ib = new gs_index_buffer;
	ib->type = type;
	ib->indices = indices;
	ib->num = num;
	return ib;
}

gs_timer_t *device_timer_create(gs_device_t *)
{
	return new gs_timer;
}

gs_timer_range_t *device_timer_range_create(gs_device_t *)
{
	return new gs_timer_range;
}

enum gs_texture_type device_get_texture_type(const gs_texture_t *texture)
{
	return texture->type;
}

// These bindings are dropped, since no getter in this module reports them and no draw uses them.
// The two shader loads below are kept because their getters answer with them.
void device_load_vertexbuffer(gs_device_t *, gs_vertbuffer_t *) {}
void device_load_indexbuffer(gs_device_t *, gs_indexbuffer_t *) {}
void device_load_texture(gs_device_t *, gs_texture_t *, int) {}
void device_load_texture_srgb(gs_device_t *, gs_texture_t *, int) {}
void device_load_samplerstate(gs_device_t *, gs_samplerstate_t *, int) {}

void device_load_vertexshader(gs_device_t *device, gs_shader_t *vertshader)
{
	device->vertex_shader = vertshader;
}

void device_load_pixelshader(gs_device_t *device, gs_shader_t *pixelshader)
{
	device->pixel_shader = pixelshader;
}

void device_load_default_samplerstate(gs_device_t *, bool, int) {}

gs_shader_t *device_get_vertex_shader(const gs_device_t *device)
{
	return device->vertex_shader;
}

gs_shader_t *device_get_pixel_shader(const gs_device_t *device)
{
	return device->pixel_shader;
}

gs_texture_t *device_get_render_target(const gs_device_t *device)
{
	return device->render_target;
}

gs_zstencil_t *device_get_zstencil_target(const gs_device_t *device)
{
	return device->zstencil;
}

// Both pointers are stored as given, and null unbinds. The colour space is left as it was; only
// the variant below changes it.
void device_set_render_target(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil)
{
	device->render_target = tex;
	device->zstencil = zstencil;
}

void device_set_render_target_with_color_space(gs_device_t *device, gs_texture_t *tex,
					       gs_zstencil_t *zstencil, enum gs_color_space space)
{
	device->render_target = tex;
	device->zstencil = zstencil;
	device->space = space;
}

// The face index is dropped. The cube texture is bound as a whole, and its equal sides give the
// right size for whichever face was meant.
void device_set_cube_render_target(gs_device_t *device, gs_texture_t *cubetex, int,
				   gs_zstencil_t *zstencil)
{
	device->render_target = cubetex;
	device->zstencil = zstencil;
}

// Only remembered, so that code which saves the flag, changes it and restores it reads back what
// it set.
void device_enable_framebuffer_srgb(gs_device_t *device, bool enable)
{
	device->framebuffer_srgb = enable;
}

bool device_framebuffer_srgb_enabled(gs_device_t *device)
{
	return device->framebuffer_srgb;
}

// Copies move no bytes: mapping the destination afterwards shows its own memory, not the source's.
void device_copy_texture(gs_device_t *, gs_texture_t *, gs_texture_t *) {}
void device_copy_texture_region(gs_device_t *, gs_texture_t *, uint32_t, uint32_t, gs_texture_t *,
				uint32_t, uint32_t, uint32_t, uint32_t)
{
}
// Nothing reaches the staging surface, so a first map after this call reads zeros whatever was
// drawn.
void device_stage_texture(gs_device_t *, gs_stagesurf_t *, gs_texture_t *) {}
void device_begin_frame(gs_device_t *) {}
void device_begin_scene(gs_device_t *) {}
void device_draw(gs_device_t *, enum gs_draw_mode, uint32_t, uint32_t) {}
void device_end_scene(gs_device_t *) {}
void device_load_swapchain(gs_device_t *, gs_swapchain_t *) {}
// Leaves the target's memory alone, whatever colour is asked for.
void device_clear(gs_device_t *, uint32_t, const struct vec4 *, float, uint8_t) {}

// Ready at once, so a caller that polls before presenting is not held up.
bool device_is_present_ready(gs_device_t *)
{
	return true;
}

void device_present(gs_device_t *) {}
void device_flush(gs_device_t *) {}

void device_set_cull_mode(gs_device_t *device, enum gs_cull_mode mode)
{
	device->cull_mode = mode;
}

enum gs_cull_mode device_get_cull_mode(const gs_device_t *device)
{
	return device->cull_mode;
}

// Blend, depth, stencil and colour state only matters to a draw, and draws do nothing, so none of
// it is recorded.
void device_enable_blending(gs_device_t *, bool) {}
void device_enable_depth_test(gs_device_t *, bool) {}
void device_enable_stencil_test(gs_device_t *, bool) {}
void device_enable_stencil_write(gs_device_t *, bool) {}
void device_enable_color(gs_device_t *, bool, bool, bool, bool) {}
void device_blend_function(gs_device_t *, enum gs_blend_type, enum gs_blend_type) {}
void device_blend_function_separate(gs_device_t *, enum gs_blend_type, enum gs_blend_type,
				    enum gs_blend_type, enum gs_blend_type)
{
}
void device_blend_op(gs_device_t *, enum gs_blend_op_type) {}
void device_depth_function(gs_device_t *, enum gs_depth_test) {}
void device_stencil_function(gs_device_t *, enum gs_stencil_side, enum gs_depth_test) {}
void device_stencil_op(gs_device_t *, enum gs_stencil_side, enum gs_stencil_op_type,
		       enum gs_stencil_op_type, enum gs_stencil_op_type)
{
}

// Kept only for device_get_viewport, so that a caller can save and restore it. The values are not
// checked against the render target.
void device_set_viewport(gs_device_t *device, int x, int y, int width, int height)
{
	device->viewport = {x, y, width, height};
}

void device_get_viewport(const gs_device_t *device, struct gs_rect *rect)
{
	*rect = device->viewport;
}

void device_set_scissor_rect(gs_device_t *, const struct gs_rect *) {}
void device_ortho(gs_device_t *, float, float, float, float, float, float) {}
void device_frustum(gs_device_t *, float, float, float, float, float, float) {}
// No matrix stack is kept, so push and pop have nothing to save or restore.
void device_projection_push(gs_device_t *) {}
void device_projection_pop(gs_device_t *) {}
void device_debug_marker_begin(gs_device_t *, const char *, const float[4]) {}
void device_debug_marker_end(gs_device_t *) {}

// Answering false here and for P010 tells libobs that it cannot create textures in these formats
// on this device.
bool device_nv12_available(gs_device_t *)
{
	return false;
}

bool device_p010_available(gs_device_t *)
{
	return false;
}

bool device_is_monitor_hdr(gs_device_t *, void *)
{
	return false;
}

// Importing a dmabuf needs a real GPU driver, so the answer is null, the sign of failure.
gs_texture_t *device_texture_create_from_dmabuf(gs_device_t *, unsigned int, unsigned int,
						uint32_t, enum gs_color_format, uint32_t,
						const int *, const uint32_t *, const uint32_t *,
						const uint64_t *)
{
	return nullptr;
}

// The outputs are filled in even though the answer is false: a caller that looks at them finds an
// empty list and has no memory to free.
bool device_query_dmabuf_capabilities(gs_device_t *, enum gs_dmabuf_flags *flags,
				      uint32_t **drm_formats, size_t *n_formats)
{
	*flags = GS_DMABUF_FLAG_NONE;
	*drm_formats = nullptr;
	*n_formats = 0;
	return false;
}

bool device_query_dmabuf_modifiers_for_format(gs_device_t *, uint32_t, uint64_t **modifiers,
					      size_t *n_modifiers)
{
	*modifiers = nullptr;
	*n_modifiers = 0;
	return false;
}

gs_texture_t *device_texture_create_from_pixmap(gs_device_t *, uint32_t, uint32_t,
						enum gs_color_format, uint32_t, void *)
{
	return nullptr;
}

void gs_swapchain_destroy(gs_swapchain_t *swapchain)
{
	delete swapchain;
}

// Frees the record together with its pixels, so a pointer from gs_texture_map ends here as well.
// Null is accepted, as delete ignores it.
void gs_texture_destroy(gs_texture_t *tex)
{
	delete tex;
}

uint32_t gs_texture_get_width(const gs_texture_t *tex)
{
	return tex->width;
}

uint32_t gs_texture_get_height(const gs_texture_t *tex)
{
	return tex->height;
}

enum gs_color_format gs_texture_get_color_format(const gs_texture_t *tex)
{
	return tex->format;
}

// Gives the whole texture as tightly packed rows. A 4x2 texture at 32 bits has a linesize of 16
// and takes 32 bytes.
bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize)
{
	*linesize = row_bytes(tex->format, tex->width);
	// The first resize fills the memory with zeros. The size is fixed at creation, so later maps
	// change nothing: the address stays and whatever the caller wrote is still there. The cast
	// makes the product size_t rather than 32 bits wide.
	tex->pixels.resize(static_cast<size_t>(*linesize) * tex->height * tex->depth);
	*ptr = tex->pixels.data();
	return true;
}

// The memory stays with the texture until it is destroyed, so the next map finds the same bytes.
void gs_texture_unmap(gs_texture_t *) {}

bool gs_texture_is_rect(const gs_texture_t *)
{
	return false;
}

// Three entry points whose libobs wrappers are declared with another
// signature than the one libobs calls the module's by: named apart here,
// exported under the entry point's name.
void *texture_get_obj(const gs_texture_t *) __asm__("gs_texture_get_obj");
void *texture_get_obj(const gs_texture_t *)
{
	return nullptr;
}

void gs_cubetexture_destroy(gs_texture_t *cubetex)
{
	delete cubetex;
}

// Width and height are equal for a cube, so either would do.
uint32_t gs_cubetexture_get_size(const gs_texture_t *cubetex)
{
	return cubetex->width;
}

enum gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *cubetex)
{
	return cubetex->format;
}

void gs_voltexture_destroy(gs_texture_t *voltex)
{
	delete voltex;
}

uint32_t gs_voltexture_get_width(const gs_texture_t *voltex)
{
	return voltex->width;
}

uint32_t gs_voltexture_get_height(const gs_texture_t *voltex)
{
	return voltex->height;
}

uint32_t gs_voltexture_get_depth(const gs_texture_t *voltex)
{
	return voltex->depth;
}

enum gs_color_format gs_voltexture_get_color_format(const gs_texture_t *voltex)
{
	return voltex->format;
}

void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	delete stagesurf;
}

uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->width;
}

uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->height;
}

enum gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *stagesurf)
{
	return stagesurf->format;
}

// Works like gs_texture_map without a depth: 1920x1080 at 32 bits gives rows of 7680 bytes and
// 8294400 bytes in all. As device_stage_texture copies nothing, the content is zeros unless the
// caller has written to it.
bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	*linesize = row_bytes(stagesurf->format, stagesurf->width);
	stagesurf->pixels.resize(static_cast<size_t>(*linesize) * stagesurf->height);
	*data = stagesurf->pixels.data();
	return true;
}

void gs_stagesurface_unmap(gs_stagesurf_t *) {}

void gs_zstencil_destroy(gs_zstencil_t *zstencil)
{
	delete zstencil;
}

void gs_samplerstate_destroy(gs_samplerstate_t *samplerstate)
{
	delete samplerstate;
}

void gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer)
{
	// The check is needed because data is read before the delete; the destroy calls that only
	// delete can take null without one.
	if (!vertbuffer)
		return;
	// Frees the vertex arrays along with the gs_vb_data that holds them.
	gs_vbdata_destroy(vertbuffer->data);
	delete vertbuffer;
}

void gs_vertexbuffer_flush(gs_vertbuffer_t *) {}
void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *, const struct gs_vb_data *) {}

// The data still belongs to the buffer: the caller may change it in place but must not free it,
// and it ends with the buffer.
struct gs_vb_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer)
{
	return vertbuffer->data;
}

void gs_indexbuffer_destroy(gs_indexbuffer_t *indexbuffer)
{
	if (!indexbuffer)
		return;
	bfree(indexbuffer->indices);
	delete indexbuffer;
}

// The indices live only in this memory, so a changed array needs no upload.
void gs_indexbuffer_flush(gs_indexbuffer_t *) {}
void gs_indexbuffer_flush_direct(gs_indexbuffer_t *, const void *) {}

void *gs_indexbuffer_get_data(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->indices;
}

size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->num;
}

enum gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *indexbuffer)
{
	return indexbuffer->type;
}

void gs_timer_destroy(gs_timer_t *timer)
{
	delete timer;
}

void gs_timer_begin(gs_timer_t *) {}
void gs_timer_end(gs_timer_t *) {}

// The result is there at once, so a caller that polls for it does not wait. Zero ticks at the
// frequency given by gs_timer_range_get_data come to a duration of 0.
bool gs_timer_get_data(gs_timer_t *, uint64_t *ticks)
{
	*ticks = 0;
	return true;
}

void gs_timer_range_destroy(gs_timer_range_t *range)
{
	delete range;
}

// The label stands on a declaration of its own because GCC does not accept one on a function
// definition.
bool timer_range_begin(gs_timer_range_t *) __asm__("gs_timer_range_begin");
bool timer_range_begin(gs_timer_range_t *)
{
	return true;
}

bool timer_range_end(gs_timer_range_t *) __asm__("gs_timer_range_end");
bool timer_range_end(gs_timer_range_t *)
{
	return true;
}

// Not disjoint means the measurement counts as valid, and a frequency of 1000000000 makes one tick
// a nanosecond. It must not be 0, as callers divide by it.
bool gs_timer_range_get_data(gs_timer_range_t *, bool *disjoint, uint64_t *frequency)
{
	*disjoint = false;
	*frequency = 1000000000;
	return true;
}

// Parameter handles point into the shader, so they all end with it.
void gs_shader_destroy(gs_shader_t *shader)
{
	delete shader;
}

// Counts the names looked up so far, not what the shader source declares: 0 right after creation,
// 2 after lookups of two different names.
int gs_shader_get_num_params(const gs_shader_t *shader)
{
	return static_cast<int>(shader->params.size());
}

// The index follows the order in which names were first looked up. An index past the end gives
// null.
gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param)
{
	for (gs_shader_param &p : shader->params) {
		// Compares first, then counts down: with index 1 the first entry sees 1 and is passed
		// over, the second sees 0 and is returned.
		if (param-- == 0)
			return &p;
	}
	return nullptr;
}

// Never answers null: an unknown name is added, and a later lookup of it returns the same handle.
// A misspelt name therefore goes unnoticed.
gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name)
{
	for (gs_shader_param &p : shader->params) {
		if (p.name == name)
			return &p;
	}
	// The name is copied, so the caller's string may go. Adding to a std::list moves no existing
	// entry, so handles given out earlier stay valid.
	shader->params.push_back({name, GS_SHADER_PARAM_UNKNOWN});
	return &shader->params.back();
}

// The entry point takes a const shader but returns a mutable handle, hence the cast. The setters
// below ignore their handle, so nothing is written through it.
gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader)
{
	return const_cast<gs_shader_param *>(&shader->viewproj);
}

gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader)
{
	return const_cast<gs_shader_param *>(&shader->world);
}

// The name is lent, not copied: it must not be freed or used after the shader is destroyed.
void gs_shader_get_param_info(const gs_sparam_t *param, struct gs_shader_param_info *info)
{
	info->type = param->type;
	info->name = param->name.c_str();
}

// The setters drop their values, since a parameter holds only a name and a type and no draw would
// read more.
void gs_shader_set_bool(gs_sparam_t *, bool) {}
void gs_shader_set_float(gs_sparam_t *, float) {}
void gs_shader_set_int(gs_sparam_t *, int) {}
void gs_shader_set_matrix3(gs_sparam_t *, const struct matrix3 *) {}
void gs_shader_set_matrix4(gs_sparam_t *, const struct matrix4 *) {}
void gs_shader_set_vec2(gs_sparam_t *, const struct vec2 *) {}
void gs_shader_set_vec3(gs_sparam_t *, const struct vec3 *) {}
void gs_shader_set_vec4(gs_sparam_t *, const struct vec4 *) {}
void gs_shader_set_texture(gs_sparam_t *, gs_texture_t *) {}
void gs_shader_set_val(gs_sparam_t *, const void *, size_t) {}
void gs_shader_set_default(gs_sparam_t *) {}
void gs_shader_set_next_sampler(gs_sparam_t *, gs_samplerstate_t *) {}

} // extern "C"
