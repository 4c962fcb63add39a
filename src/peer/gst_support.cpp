/*
 * Starts GStreamer once, offers small lookups on its objects, and turns its asynchronous promises
 * into waits with a time limit. runPromise() publishes the promise it awaits in PromiseCancel,
 * where cancelPromises() can interrupt it from another thread. The promise's change callback then
 * wakes the waiter through a separately shared record. Two locks are involved: the cancel mutex
 * may be held while the callback takes the wait mutex, so the reverse order must not be
 * introduced.
 */
#include "peer/gst_support.h"

#include <condition_variable>
#include <string>
#include <utility>

namespace duetline {

// The outcome and its reason are kept for the life of the process, so a later caller gets the
// first attempt's result and message again.
bool initGStreamer(std::string* failure) {
    static std::once_flag once;
    static bool ready = false;
    static std::string reason;
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error) == TRUE;
        if (!ready) {
            reason = error != nullptr ? error->message : "GStreamer did not start";
        }
        if (error != nullptr) {
            g_error_free(error);
        }
    });
    if (!ready && failure != nullptr) {
        *failure = reason;
    }
    return ready;
}

bool hasProperty(gpointer object, const char* name) {
    if (object == nullptr) {
        return false;
    }
    auto* klass =
        reinterpret_cast<GObjectClass*>(reinterpret_cast<GTypeInstance*>(object)->g_class);
    return g_object_class_find_property(klass, name) != nullptr;
}

GstWebRTCDataChannelState readyState(GstWebRTCDataChannel* channel) {
    // Closed is what the caller sees if the property cannot be read, since the value is then left
    // as it was.
    GstWebRTCDataChannelState value = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &value, nullptr);
    return value;
}

// The element is lent for the visit only; a visitor that keeps it must take its own reference. If
// the bin changes during the walk, iteration starts over, so an element may be visited twice and
// `visit` must bear that.
void forEachElementMadeBy(GstBin* bin, std::string_view factoryName,
                          const std::function<void(GstElement*)>& visit) {
    std::unique_ptr<GstIterator, ReleaseWith<&gst_iterator_free>> it(gst_bin_iterate_recurse(bin));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it.get(), &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                if (factory != nullptr && std::string_view(gst_plugin_feature_get_name(
                                              GST_PLUGIN_FEATURE(factory))) == factoryName) {
                    visit(element);
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it.get());
                break;
            case GST_ITERATOR_ERROR:
            case GST_ITERATOR_DONE:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
}

namespace {

// Shared by the waiting thread and the promise, whichever lets go last.
struct PromiseWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Runs for an interruption as well as for a reply, so `done` means only that the promise is
// settled. It is set under the mutex so that the waiter cannot miss the wake-up between its test
// and its sleep.
void onPromiseChanged(GstPromise*, gpointer data) {
    PromiseWait& wait = *sharedFrom<PromiseWait>(data);
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.done = true;
    wait.cv.notify_all();
}

// Drops only the promise's share; the record lives on while the waiting thread still holds its
// own.
void freePromiseWait(gpointer data) {
    delete static_cast<std::shared_ptr<PromiseWait>*>(data);
}

}  // namespace

bool cancelPromises(PromiseCancel& cancel) {
    if (cancel.cancelled.exchange(true)) {
        return false;
    }
    // Runs the promise's change function, which wakes the waiting thread.
    if (cancel.pending != nullptr) {
        gst_promise_interrupt(cancel.pending);
    }
    return true;
}

std::optional<StructurePtr> runPromise(PromiseCancel& cancel, std::chrono::milliseconds limit,
                                       const std::function<void(GstPromise*)>& emit,
                                       std::string* why) {
    const auto failed = [why](std::string text) {
        if (why != nullptr) {
            *why = std::move(text);
        }
        return std::nullopt;
    };
    auto wait = std::make_shared<PromiseWait>();
    std::unique_ptr<GstPromise, ReleaseWith<&gst_promise_unref>> promise;
    {
        // A promise is made only when it will be awaited: freeing an unanswered one warns.
        std::lock_guard<std::mutex> lock(cancel.mutex);
        if (cancel.cancelled.load()) {
            return failed("cancelled");
        }
        promise.reset(gst_promise_new_with_change_func(
            &onPromiseChanged, new std::shared_ptr<PromiseWait>(wait), &freePromiseWait));
        cancel.pending = promise.get();
    }
    // Called without either mutex held, so another thread can cancel while the action starts and a
    // reply given at once can reach the callback. The predicate below catches a reply that came
    // before the wait began.
    emit(promise.get());
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        done = wait->cv.wait_for(lock, limit, [&] { return wait->done; });
    }
    {
        // Interrupting twice is an error: cancelPromises() has done it if the flag is set.
        std::lock_guard<std::mutex> lock(cancel.mutex);
        // Cleared before our reference goes, so cancelPromises() cannot reach a released promise.
        // After a timeout the interruption makes a late reply be discarded.
        cancel.pending = nullptr;
        if (!done && !cancel.cancelled.load()) {
            gst_promise_interrupt(promise.get());
        }
    }
    // With `done` set the promise is already settled, so this reads its result without blocking.
    if (!done || gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) {
        return failed(cancel.cancelled.load()
                          ? std::string("cancelled")
                          : "no reply within " + std::to_string(limit.count()) + " ms");
    }
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply == nullptr) {
        return StructurePtr();
    }
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        // Hands over a copy of the error, which must be cleared here once its message is taken.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text =
            error != nullptr && error->message != nullptr ? error->message : "an error";
        g_clear_error(&error);
        return failed(std::move(text));
    }
    // The reply belongs to the promise and goes with it on return, hence the copy.
    return StructurePtr(gst_structure_copy(reply));
}

}  // namespace duetline
