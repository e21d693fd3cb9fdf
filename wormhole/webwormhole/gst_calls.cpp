/*
 * Defines GStreamer and GObject functions under their own C names and passes each call through a
 * table of pointers found at run time, so callers link to these definitions rather than to the
 * libraries. One macro list produces the table's indices, the symbol names and the forwarding
 * functions, which keeps the three in step. LoadGStreamer fills the table and has to return
 * success before any of the functions is used, since the slots are null until then. Variadic
 * functions cannot be forwarded by the list and are written by hand over their va_list
 * counterparts.
 */
#include "webwormhole/gst_calls.hpp"

#include <dlfcn.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdarg>
#include <mutex>
#include <string>

// The functions peer.cpp calls (and the headers' inline functions call), with their parameters
// and the arguments that pass them on: (name, result, parameters, arguments). A GStreamer or
// GObject function peer.cpp starts to call goes here too: until then the link names it as an
// undefined symbol (GLib's own are linked).
#define ZORV_GST_FORWARDED(X)                                                                                  \
  X(gst_init, void, (int* argc, char** argv[]), (argc, argv))                                                 \
  X(gst_bin_add, gboolean, (GstBin * bin, GstElement * element), (bin, element))                              \
  X(gst_bin_get_type, GType, (void), ())                                                                      \
  X(gst_bus_create_watch, GSource*, (GstBus * bus), (bus))                                                    \
  X(gst_element_factory_make, GstElement*, (const gchar* factoryname, const gchar* name), (factoryname, name)) \
  X(gst_element_get_bus, GstBus*, (GstElement * element), (element))                                          \
  X(gst_element_set_state, GstStateChangeReturn, (GstElement * element, GstState state), (element, state))    \
  X(gst_message_parse_error, void, (GstMessage * message, GError * *gerror, gchar * *debug),                  \
    (message, gerror, debug))                                                                                 \
  X(gst_mini_object_unref, void, (GstMiniObject * mini_object), (mini_object))                                \
  X(gst_object_unref, void, (gpointer object), (object))                                                      \
  X(gst_pipeline_new, GstElement*, (const gchar* name), (name))                                               \
  X(gst_promise_get_reply, const GstStructure*, (GstPromise * promise), (promise))                            \
  X(gst_promise_new, GstPromise*, (void), ())                                                                 \
  X(gst_promise_wait, GstPromiseResult, (GstPromise * promise), (promise))                                    \
  X(gst_sdp_message_as_text, gchar*, (const GstSDPMessage* msg), (msg))                                       \
  X(gst_sdp_message_new_from_text, GstSDPResult, (const gchar* text, GstSDPMessage** msg), (text, msg))       \
  X(gst_structure_copy, GstStructure*, (const GstStructure* structure), (structure))                          \
  X(gst_structure_foreach, gboolean,                                                                          \
    (const GstStructure* structure, GstStructureForeachFunc func, gpointer user_data),                        \
    (structure, func, user_data))                                                                             \
  X(gst_structure_free, void, (GstStructure * structure), (structure))                                        \
  X(gst_structure_get_boolean, gboolean, (const GstStructure* structure, const gchar* fieldname, gboolean* value), \
    (structure, fieldname, value))                                                                            \
  X(gst_structure_get_string, const gchar*, (const GstStructure* structure, const gchar* fieldname),          \
    (structure, fieldname))                                                                                   \
  X(gst_structure_has_field, gboolean, (const GstStructure* structure, const gchar* fieldname),               \
    (structure, fieldname))                                                                                   \
  X(gst_value_get_structure, const GstStructure*, (const GValue* value), (value))                            \
  X(gst_webrtc_data_channel_close, void, (GstWebRTCDataChannel * channel), (channel))                         \
  X(gst_webrtc_data_channel_send_data_full, gboolean,                                                         \
    (GstWebRTCDataChannel * channel, GBytes * data, GError * *error), (channel, data, error))                 \
  X(gst_webrtc_session_description_free, void, (GstWebRTCSessionDescription * desc), (desc))                 \
  X(gst_webrtc_session_description_get_type, GType, (void), ())                                               \
  X(gst_webrtc_session_description_new, GstWebRTCSessionDescription*, (GstWebRTCSDPType type, GstSDPMessage * sdp), \
    (type, sdp))                                                                                              \
  X(gst_webrtc_stats_type_get_type, GType, (void), ())                                                        \
  X(gst_bin_iterate_recurse, GstIterator*, (GstBin * bin), (bin))                                            \
  X(gst_buffer_get_size, gsize, (GstBuffer * buffer), (buffer))                                               \
  X(gst_buffer_list_get, GstBuffer*, (GstBufferList * list, guint idx), (list, idx))                          \
  X(gst_buffer_list_length, guint, (GstBufferList * list), (list))                                            \
  X(gst_element_get_factory, GstElementFactory*, (GstElement * element), (element))                           \
  X(gst_element_get_static_pad, GstPad*, (GstElement * element, const gchar* name), (element, name))          \
  X(gst_element_get_type, GType, (void), ())                                                                  \
  X(gst_element_iterate_sink_pads, GstIterator*, (GstElement * element), (element))                           \
  X(gst_event_new_flush_start, GstEvent*, (void), ())                                                         \
  X(gst_iterator_free, void, (GstIterator * it), (it))                                                        \
  X(gst_iterator_next, GstIteratorResult, (GstIterator * it, GValue * elem), (it, elem))                      \
  X(gst_iterator_resync, void, (GstIterator * it), (it))                                                      \
  X(gst_object_ref, gpointer, (gpointer object), (object))                                                    \
  X(gst_pad_add_probe, gulong,                                                                                \
    (GstPad * pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer user_data,                    \
     GDestroyNotify destroy_data),                                                                            \
    (pad, mask, callback, user_data, destroy_data))                                                           \
  X(gst_pad_get_type, GType, (void), ())                                                                      \
  X(gst_pad_send_event, gboolean, (GstPad * pad, GstEvent * event), (pad, event))                             \
  X(g_error_get_type, GType, (void), ())                                                                      \
  X(g_type_check_instance_is_a, gboolean, (GTypeInstance * instance, GType iface_type), (instance, iface_type)) \
  X(g_value_get_object, gpointer, (const GValue* value), (value))                                             \
  X(g_value_reset, GValue*, (GValue * value), (value))                                                        \
  X(g_value_unset, void, (GValue * value), (value))                                                           \
  X(g_object_unref, void, (gpointer object), (object))                                                        \
  X(g_signal_connect_data, gulong,                                                                            \
    (gpointer instance, const gchar* detailed_signal, GCallback c_handler, gpointer data,                     \
     GClosureNotify destroy_data, GConnectFlags connect_flags),                                               \
    (instance, detailed_signal, c_handler, data, destroy_data, connect_flags))                                \
  X(g_signal_handler_disconnect, void, (gpointer instance, gulong handler_id), (instance, handler_id))        \
  X(g_signal_handler_is_connected, gboolean, (gpointer instance, gulong handler_id), (instance, handler_id))  \
  X(g_type_check_instance_cast, GTypeInstance*, (GTypeInstance * instance, GType iface_type), (instance, iface_type))

// Found for the variadic functions below and for the structure type, not forwarded by name.
#define ZORV_GST_USED(X) \
  X(g_object_set_valist) X(g_object_get_valist) X(g_signal_parse_name) X(g_signal_emit_valist) \
  X(gst_structure_new_valist) X(gst_structure_get_valist) X(gst_structure_get_type)

namespace {

// Each entry is a slot number in gstCalls and kGstCallNames. The macro is defined twice because
// rows of the first list carry a signature, which the ellipsis swallows, while rows of the second
// are bare names. The prefix keeps an enumerator apart from the function it stands for:
// g_object_unref becomes kGst_g_object_unref. kGstCallCount comes last and so equals the length of
// both lists together.
enum GstCall : int {
#define ZORV_GST_INDEX(name, ...) kGst_##name,
  ZORV_GST_FORWARDED(ZORV_GST_INDEX)
#undef ZORV_GST_INDEX
#define ZORV_GST_INDEX(name) kGst_##name,
  ZORV_GST_USED(ZORV_GST_INDEX)
#undef ZORV_GST_INDEX
  kGstCallCount
};

// Expands the same lists in the same order as the enum. If the two orders differed, a slot would
// hold another function's address and be called with the wrong signature.
const char* const kGstCallNames[kGstCallCount] = {
#define ZORV_GST_NAME(name, ...) #name,
    ZORV_GST_FORWARDED(ZORV_GST_NAME)
#undef ZORV_GST_NAME
#define ZORV_GST_NAME(name) #name,
    ZORV_GST_USED(ZORV_GST_NAME)
#undef ZORV_GST_NAME
};

// Written once, under the loader's once_flag, before any of them is called.
void* gstCalls[kGstCallCount];

// F is the address of the function as the library header declares it, used only for its type; the
// address called comes from the table. The index is passed separately, so it must name the same
// function as F. Nothing here checks for a null slot.
template <auto F>
auto gstCall(GstCall i) {
  return reinterpret_cast<decltype(F)>(gstCalls[i]);
}

}  // namespace

extern "C" {

// The parameters and arguments arrive in their own parentheses, so their commas do not split the
// macro's arguments and they can be pasted in unchanged. The gst_promise_wait row becomes a
// function that returns gstCall<&::gst_promise_wait>(kGst_gst_promise_wait)(promise). The return
// also serves void rows, since C++ lets a void function return a void expression. A row whose
// parameters or result disagree with the header does not compile.
#define ZORV_GST_DEFINE(name, result, params, args) \
  result name params { return gstCall<&::name>(kGst_##name) args; }
// Has to stay inside the extern "C" block, so that the definitions get the unmangled names callers
// refer to.
ZORV_GST_FORWARDED(ZORV_GST_DEFINE)
#undef ZORV_GST_DEFINE

void g_object_set(gpointer object, const gchar* first_property_name, ...) {
  // C and C++ offer no way to hand an ellipsis on to another variadic function, so the arguments
  // are collected in a va_list. They are not inspected here: the caller still has to end the
  // property list with a null, as GObject requires.
  va_list args;
  va_start(args, first_property_name);
  // The variadic form takes an untyped pointer but the va_list form wants a GObject. The
  // static_cast converts it without any run-time check, so object must really be one.
  gstCall<&::g_object_set_valist>(kGst_g_object_set_valist)(static_cast<GObject*>(object), first_property_name, args);
  va_end(args);
}

void g_object_get(gpointer object, const gchar* first_property_name, ...) {
  va_list args;
  va_start(args, first_property_name);
  // The variable arguments are addresses of the caller's variables, so the values are written
  // straight to them and nothing has to be copied back.
  gstCall<&::g_object_get_valist>(kGst_g_object_get_valist)(static_cast<GObject*>(object), first_property_name, args);
  va_end(args);
}

// As GObject's own: the detailed name resolved on the instance's type, then emitted.
void g_signal_emit_by_name(gpointer instance, const gchar* detailed_signal, ...) {
  guint id = 0;
  GQuark detail = 0;
  // Splits a name such as "notify::state" into the signal's id and a quark for the part after the
  // colons. The final TRUE creates that quark if it does not exist yet, so a detail nobody has
  // used before still parses. Reading the type dereferences instance, which therefore must not be
  // null.
  if (!gstCall<&::g_signal_parse_name>(kGst_g_signal_parse_name)(detailed_signal, G_TYPE_FROM_INSTANCE(instance), &id,
                                                                 &detail, TRUE)) {
    // Leaves before va_start, so there is no va_end to owe. Nothing is emitted, and a return
    // location passed by the caller keeps its old value.
    g_critical("signal name '%s' is invalid for instance '%p'", detailed_signal, instance);
    return;
  }
  va_list args;
  va_start(args, detailed_signal);
  // The signal's own parameter types decide how args is read. For a signal with a return value,
  // the last argument is the address that receives it.
  gstCall<&::g_signal_emit_valist>(kGst_g_signal_emit_valist)(instance, id, detail, args);
  va_end(args);
}

GstStructure* gst_structure_new(const gchar* name, const gchar* firstfield, ...) {
  va_list args;
  va_start(args, firstfield);
  // The result is held in a local so that va_end runs before the return. The caller owns the new
  // structure and releases it with gst_structure_free, unless ownership is handed on.
  GstStructure* s = gstCall<&::gst_structure_new_valist>(kGst_gst_structure_new_valist)(name, firstfield, args);
  va_end(args);
  return s;
}

gboolean gst_structure_get(const GstStructure* structure, const char* first_fieldname, ...) {
  va_list args;
  va_start(args, first_fieldname);
  // False when a requested field is absent or has another type; callers should then not rely on
  // the output variables having been set.
  gboolean ok = gstCall<&::gst_structure_get_valist>(kGst_gst_structure_get_valist)(structure, first_fieldname, args);
  va_end(args);
  return ok;
}

// GST_VALUE_HOLDS_STRUCTURE reads it; set once the libraries are in.
GType _gst_structure_type = 0;

}  // extern "C"

namespace zorv::wormhole::webwormhole {

// Loading is attempted once per process. Concurrent callers wait in call_once until the first has
// finished, so reading failure afterwards needs no lock. A failed load returns normally from the
// lambda and counts as done, so later calls report the same message without trying again.
Result<> LoadGStreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Each brings its own dependencies (GObject, the SDP library) into its scope.
    void* handles[2] = {};
    const char* libraries[2] = {"libgstwebrtc-1.0.so.0", "libgstsdp-1.0.so.0"};
    for (int i = 0; i < 2; ++i) {
      // RTLD_NOW resolves the library's function references at once, so a missing dependency shows
      // up here as an error rather than in the middle of a session. RTLD_LOCAL keeps its symbols
      // out of the global scope. The handles are not closed after success, because the table
      // points into these libraries.
      handles[i] = dlopen(libraries[i], RTLD_NOW | RTLD_LOCAL);
      if (!handles[i]) {
        // dlerror may return null, which must not be appended to a string, so the library name
        // stands in for it. The text is copied straight away because a later dl call can overwrite
        // it.
        const char* why = dlerror();
        failure = std::string("webrtc: GStreamer cannot be loaded: ") + (why ? why : libraries[i]);
        return;
      }
    }
    for (int i = 0; i < kGstCallCount; ++i) {
      for (void* h : handles) {
        // A lookup by handle covers the library and its dependencies, which is how the GObject
        // names are found. It also avoids the default scope, where the search could find the
        // forwarding function of the same name and make it call itself. The second handle is tried
        // only if the first gives null.
        if ((gstCalls[i] = dlsym(h, kGstCallNames[i]))) break;
      }
      // One missing symbol refuses the whole load, even if that function might never be called.
      // Slots filled before it keep their addresses, but callers see only the failure.
      if (!gstCalls[i]) {
        failure = std::string("webrtc: GStreamer lacks ") + kGstCallNames[i];
        return;
      }
    }
    // Comes last because it already calls through the table. Until it runs the variable is 0,
    // GLib's invalid type, and a check for a structure value would not match.
    _gst_structure_type = gstCall<&::gst_structure_get_type>(kGst_gst_structure_get_type)();
  });
  // An empty string stands for success, so each failing path above must set a message before it
  // returns.
  if (!failure.empty()) return Fail(failure);
  return Ok();
}

}  // namespace zorv::wormhole::webwormhole
