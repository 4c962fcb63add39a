#pragma once
// The GLib and GStreamer plumbing under the peer link: initialisation, owning pointers that
// release what GStreamer hands over, signal handlers sharing an object, and promise waits with
// a limit that another thread can cut short.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace duetline {

// gst_init once per process; false when GStreamer cannot start, and then *failure (when given)
// holds GStreamer's reason.
bool initGStreamer(std::string* failure = nullptr);

// Calls `Release` on what it owns: every GLib and GStreamer type has its own.
template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* pointer) const {
        Release(pointer);
    }
};

// One reference to a GObject.
template <typename T>
using GObjectRef = std::unique_ptr<T, ReleaseWith<&g_object_unref>>;
// One reference to a GstObject (element, pad, bus, ICE agent).
template <typename T>
using GstObjectRef = std::unique_ptr<T, ReleaseWith<&gst_object_unref>>;
using StructurePtr = std::unique_ptr<GstStructure, ReleaseWith<&gst_structure_free>>;
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, ReleaseWith<&gst_webrtc_session_description_free>>;
using CandidateStatsPtr =
    std::unique_ptr<GstWebRTCICECandidateStats, ReleaseWith<&gst_webrtc_ice_candidate_stats_free>>;
using TextPtr = std::unique_ptr<gchar, ReleaseWith<&g_free>>;

bool hasProperty(gpointer object, const char* name);

// The object held by the property `name` of `object`, with the reference g_object_get hands
// over; empty when `object` is null, has no such property or holds nothing there.
template <typename T = GObject>
GObjectRef<T> objectProperty(gpointer object, const char* name) {
    T* value = nullptr;
    if (hasProperty(object, name)) {
        g_object_get(object, name, &value, nullptr);
    }
    return GObjectRef<T>(value);
}

GstWebRTCDataChannelState readyState(GstWebRTCDataChannel* channel);

// Calls visit(element) for every element inside `bin`, at any depth, made by the named factory.
void forEachElementMadeBy(GstBin* bin, std::string_view factoryName,
                          const std::function<void(GstElement*)>& visit);

// Connects `handler` to `signal` of `instance` with a reference of its own to `shared` as its
// user data (read it with sharedFrom<T>), dropped when the handler is disconnected or the
// instance finalised: a handler still running while its owner goes away touches only that.
template <typename T>
void releaseShared(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<T>*>(data);
}

template <typename T, typename Handler>
gulong connectShared(gpointer instance, const char* signal, Handler handler,
                     const std::shared_ptr<T>& shared) {
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler),
                                 new std::shared_ptr<T>(shared), &releaseShared<T>,
                                 static_cast<GConnectFlags>(0));
}

template <typename T>
const std::shared_ptr<T>& sharedFrom(gpointer data) {
    return *static_cast<std::shared_ptr<T>*>(data);
}

// Shared by one owner's promise waits and the thread that may cancel them all.
struct PromiseCancel {
    // Held to set `cancelled` and to read or write `pending`, so a promise is interrupted at
    // most once and never after it is released. The owner may guard more of its own with it.
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    // The promise being awaited, if any.
    GstPromise* pending = nullptr;
};

// With cancel.mutex held: sets `cancelled` and interrupts the wait now running, so it and every
// later one fail at once. False, doing nothing, when already cancelled.
bool cancelPromises(PromiseCancel& cancel);

// The reply of the action `emit` starts with the promise it is given: empty when there is none
// within `limit`, it holds an error or `cancel` was cancelled, and then `why` (when given) says
// which, with the error's own message; a null pointer when the action replies without a
// structure. A webrtcbin shutting down underneath never holds the caller longer than `limit`.
std::optional<StructurePtr> runPromise(PromiseCancel& cancel, std::chrono::milliseconds limit,
                                       const std::function<void(GstPromise*)>& emit,
                                       std::string* why = nullptr);

}  // namespace duetline
