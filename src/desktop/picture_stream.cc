/*
 * A GInputStream whose reads wait until a picture's bytes or its failure arrive.
 * picture_stream_new makes it with a cancel callback, and picture_stream_supply or
 * picture_stream_fail fills its StreamState once. settle then answers the async read parked in
 * `pending`. Before that, a synchronous read fails with WOULD_BLOCK and an async read is kept
 * waiting. A cancelled waiting read is answered later from an idle source, which runs on_cancel at
 * most once. Supply and fail clear on_cancel, so it does not run once the picture or its failure
 * came.
 */
#include "desktop/picture_stream.h"

#include <cstring>
#include <optional>
#include <utility>

namespace velmora::desktop {

namespace {

// Kept apart from the GObject instance so it can hold C++ members; GObject runs no C++
// constructors on the instance, so init allocates it and finalize deletes it.
struct StreamState {
  std::function<void()> on_cancel;
  GBytes* bytes = nullptr;
  // Bytes already handed to readers; each read goes on from here, and a read at the end returns 0.
  gsize offset = 0;
  std::optional<std::string> error;
  // A read that waits for the picture.
  GTask* pending = nullptr;
  void* buffer = nullptr;
  gsize count = 0;
  GCancellable* cancellable = nullptr;
  gulong cancel_handler = 0;
};

}  // namespace

// The GObject type (a GInputStream); C linkage names, as GObject's macros write them.
struct VelmoraPictureStream {
  GInputStream parent;
  // Owned by the stream: made in velmora_picture_stream_init and freed in finalize.
  StreamState* state;
};
struct VelmoraPictureStreamClass {
  GInputStreamClass parent_class;
};

namespace {

// Defines velmora_picture_stream_get_type and velmora_picture_stream_parent_class, and uses the
// _init and _class_init functions below.
G_DEFINE_TYPE(VelmoraPictureStream, velmora_picture_stream, G_TYPE_INPUT_STREAM)

StreamState& state_of(GInputStream* stream) {
  // No type check: `stream` must come from picture_stream_new.
  return *reinterpret_cast<VelmoraPictureStream*>(stream)->state;
}

// Bytes and error are never both set, because supply and fail do nothing once the stream is ready.
bool ready(const StreamState& state) { return state.bytes != nullptr || state.error.has_value(); }

// Gives `task` what the stream holds: the next bytes, its end (0) or its failure.
void answer(StreamState& state, GTask* task, void* buffer, gsize count) {
  if (state.error) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", state.error->c_str());
    return;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(state.bytes, &size));
  // Example: 10 bytes, offset 8, count 4 gives n = 2; the next read gives 0, the stream's end.
  const gsize n = std::min(count, size - state.offset);
  if (n > 0) std::memcpy(buffer, data + state.offset, n);
  state.offset += n;
  g_task_return_int(task, static_cast<gssize>(n));
}

void stop_watching_cancel(StreamState& state) {
  if (state.cancellable == nullptr) return;
  // The handler id is 0 when g_cancellable_connect found the read already cancelled and ran the
  // callback at once.
  if (state.cancel_handler != 0) g_cancellable_disconnect(state.cancellable, state.cancel_handler);
  g_object_unref(state.cancellable);
  state.cancellable = nullptr;
  state.cancel_handler = 0;
}

// The waiting read, if any, gets what the stream now holds.
void settle(GInputStream* stream) {
  StreamState& state = state_of(stream);
  // Nothing to do unless a read waits and the picture or its failure has come.
  if (state.pending == nullptr || !ready(state)) return;
  stop_watching_cancel(state);
  // `pending` is cleared before answering, so the task is answered once; the stream's own
  // reference to it is dropped after.
  GTask* task = std::exchange(state.pending, nullptr);
  answer(state, task, state.buffer, state.count);
  g_object_unref(task);
}

// On the main context, after the cancellable's signal is over (its handlers may not be
// disconnected while it runs).
gboolean settle_cancel(gpointer data) {
  auto* stream = static_cast<GInputStream*>(data);
  StreamState& state = state_of(stream);
  // `pending` is null when supply or fail answered the read between the signal and this idle;
  // on_cancel is cleared then, so nothing runs.
  if (state.pending != nullptr) {
    stop_watching_cancel(state);
    GTask* task = std::exchange(state.pending, nullptr);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the picture is not wanted");
    g_object_unref(task);
    if (auto on_cancel = std::exchange(state.on_cancel, nullptr)) on_cancel();
  }
  // Drops the reference on_cancelled took, which kept the stream alive until this idle ran.
  g_object_unref(stream);
  return G_SOURCE_REMOVE;
}

void on_cancelled(GCancellable*, gpointer stream) {
  g_idle_add(settle_cancel, g_object_ref(stream));
}

gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  StreamState& state = state_of(stream);
  if (!ready(state)) {
    // A synchronous read cannot wait for the picture, so it is refused until the picture is ready.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the picture is on its way");
    return -1;
  }
  if (state.error) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", state.error->c_str());
    return -1;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(state.bytes, &size));
  const gsize n = std::min(count, size - state.offset);
  if (n > 0) std::memcpy(buffer, data + state.offset, n);
  state.offset += n;
  return static_cast<gssize>(n);
}

void read_later(GInputStream* stream, void* buffer, gsize count, int priority,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  StreamState& state = state_of(stream);
  // The task holds the stream as its source object; this function owns one reference to the task
  // until it is answered.
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, priority);
  if (ready(state)) {
    answer(state, task, buffer, count);
    g_object_unref(task);
    return;
  }
  // GInputStream lets only one operation run on a stream at a time, so one waiting slot is enough.
  state.pending = task;
  state.buffer = buffer;
  state.count = count;
  if (cancellable != nullptr) {
    state.cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    // Runs at once when the read was cancelled already.
    state.cancel_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), stream,
                                                 nullptr);
  }
}

gssize read_result(GInputStream*, GAsyncResult* result, GError** error) {
  // The count or error that answer or settle_cancel put in the task.
  return g_task_propagate_int(G_TASK(result), error);
}

void velmora_picture_stream_init(VelmoraPictureStream* self) { self->state = new StreamState(); }

void finalize(GObject* object) {
  auto* self = reinterpret_cast<VelmoraPictureStream*>(object);
  stop_watching_cancel(*self->state);
  if (self->state->bytes != nullptr) g_bytes_unref(self->state->bytes);
  delete self->state;
  G_OBJECT_CLASS(velmora_picture_stream_parent_class)->finalize(object);
}

void velmora_picture_stream_class_init(VelmoraPictureStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_now;
  stream->read_async = read_later;
  stream->read_finish = read_result;
}

}  // namespace

GInputStream* picture_stream_new(std::function<void()> on_cancel) {
  auto* stream = G_INPUT_STREAM(g_object_new(velmora_picture_stream_get_type(), nullptr));
  // Set before any read can be cancelled.
  state_of(stream).on_cancel = std::move(on_cancel);
  return stream;
}

void picture_stream_supply(GInputStream* stream, GBytes* bytes) {
  StreamState& state = state_of(stream);
  if (ready(state)) return;
  // The stream takes its own reference; the caller keeps theirs.
  state.bytes = g_bytes_ref(bytes);
  // From now on, a cancelled read no longer asks the fetcher to stop.
  state.on_cancel = nullptr;
  settle(stream);
}

void picture_stream_fail(GInputStream* stream, const std::string& why) {
  StreamState& state = state_of(stream);
  if (ready(state)) return;
  state.error = why;
  state.on_cancel = nullptr;
  settle(stream);
}

}  // namespace velmora::desktop
