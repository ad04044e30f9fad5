// The part of libpulse's interface the audio classes call, forwarded to libpulse opened on
// first use (see DeferredLibraries.h).

#include "Platform/Linux/DeferredLibraries.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace mirelo {

// Every PULSE entry below names this object, so all of them share one library handle. Because it
// is a function-local static, the first call constructs it, and C++ makes that construction run
// exactly once even when several threads call at the same moment.
DeferredLibrary& pulseLibrary() {
    // The versioned runtime soname is given, the file that runtime packages install, rather than
    // the unversioned libpulse.so link that usually ships only with development files. Only the
    // name is handed over here; nothing in this file opens the library itself.
    static DeferredLibrary library("libpulse.so.0");
    return library;
}

} // namespace mirelo

// Shorthand that ties each entry to pulseLibrary(). An entry lists four things: the return type,
// the function's name, its parameter list, and the argument list that passes those parameters on.
// The last two must name the same parameters in the same order, or the forwarded call receives its
// arguments shuffled.
#define PULSE(...) MIRELO_DEFERRED_FUNCTION(mirelo::pulseLibrary(), __VA_ARGS__)

extern "C" {

// The entries use libpulse's own names and parameter types with C linkage, so callers elsewhere
// keep using the declarations from pulse/pulseaudio.h. pulse/rtclock.h is included above for
// pa_rtclock_now alone. Since both headers are in scope, a signature here that drifted from
// libpulse's would clash with the header's declaration. Only the functions listed are forwarded: a
// libpulse call newly used by the audio classes needs its own entry in this list, in the same
// four-part form.
PULSE(int, pa_context_connect,
      (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
      (c, server, flags, api))
PULSE(void, pa_context_disconnect, (pa_context * c), (c))
PULSE(int, pa_context_errno, (const pa_context* c), (c))
PULSE(pa_operation*, pa_context_get_source_info_by_name,
      (pa_context * c, const char* name, pa_source_info_cb_t cb, void* userdata), (c, name, cb, userdata))
PULSE(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
PULSE(pa_context*, pa_context_new, (pa_mainloop_api * mainloop, const char* name), (mainloop, name))
PULSE(pa_time_event*, pa_context_rttime_new,
      (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata))
PULSE(pa_operation*, pa_context_set_sink_input_volume,
      (pa_context * c, uint32_t idx, const pa_cvolume* volume, pa_context_success_cb_t cb, void* userdata),
      (c, idx, volume, cb, userdata))
PULSE(void, pa_context_set_state_callback, (pa_context * c, pa_context_notify_cb_t cb, void* userdata),
      (c, cb, userdata))
PULSE(void, pa_context_set_subscribe_callback, (pa_context * c, pa_context_subscribe_cb_t cb, void* userdata),
      (c, cb, userdata))
PULSE(pa_operation*, pa_context_subscribe,
      (pa_context * c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata),
      (c, m, cb, userdata))
PULSE(void, pa_context_unref, (pa_context * c), (c))
PULSE(void, pa_operation_cancel, (pa_operation * o), (o))
PULSE(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
PULSE(void, pa_operation_unref, (pa_operation * o), (o))
PULSE(int, pa_stream_begin_write, (pa_stream * p, void** data, size_t* nbytes), (p, data, nbytes))
PULSE(int, pa_stream_cancel_write, (pa_stream * p), (p))
PULSE(int, pa_stream_connect_playback,
      (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
       const pa_cvolume* volume, pa_stream* sync_stream),
      (s, dev, attr, flags, volume, sync_stream))
PULSE(int, pa_stream_connect_record,
      (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),
      (s, dev, attr, flags))
PULSE(int, pa_stream_disconnect, (pa_stream * s), (s))
PULSE(pa_operation*, pa_stream_drain, (pa_stream * s, pa_stream_success_cb_t cb, void* userdata),
      (s, cb, userdata))
PULSE(int, pa_stream_drop, (pa_stream * p), (p))
PULSE(pa_operation*, pa_stream_flush, (pa_stream * s, pa_stream_success_cb_t cb, void* userdata),
      (s, cb, userdata))
PULSE(pa_context*, pa_stream_get_context, (const pa_stream* p), (p))
PULSE(uint32_t, pa_stream_get_index, (const pa_stream* s), (s))
PULSE(pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p))
PULSE(pa_stream*, pa_stream_new,
      (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
      (c, name, ss, map))
PULSE(int, pa_stream_peek, (pa_stream * p, const void** data, size_t* nbytes), (p, data, nbytes))
PULSE(size_t, pa_stream_readable_size, (const pa_stream* p), (p))
PULSE(void, pa_stream_set_read_callback, (pa_stream * p, pa_stream_request_cb_t cb, void* userdata),
      (p, cb, userdata))
PULSE(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata),
      (s, cb, userdata))
PULSE(void, pa_stream_set_write_callback, (pa_stream * p, pa_stream_request_cb_t cb, void* userdata),
      (p, cb, userdata))
PULSE(void, pa_stream_unref, (pa_stream * s), (s))
PULSE(int, pa_stream_write,
      (pa_stream * p, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
       pa_seek_mode_t seek),
      (p, data, nbytes, free_cb, offset, seek))
PULSE(pa_volume_t, pa_sw_volume_from_linear, (double v), (v))
PULSE(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))
PULSE(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m))
PULSE(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))
PULSE(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())
PULSE(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop * m, int wait_for_accept),
      (m, wait_for_accept))
PULSE(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m))
PULSE(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))
PULSE(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))
PULSE(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m))
PULSE(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* format), (t, format))
PULSE(pa_cvolume*, pa_cvolume_set, (pa_cvolume * a, unsigned channels, pa_volume_t v), (a, channels, v))
PULSE(pa_usec_t, pa_rtclock_now, (void), ())
PULSE(const char*, pa_strerror, (int error), (error))

} // extern "C"
