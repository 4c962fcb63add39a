#include "peer/gst_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace duetline {
namespace {

using std::chrono::milliseconds;

// A bin of the test's own, not floating.
GstObjectRef<GstElement> newBin(const char* name) {
    return GstObjectRef<GstElement>(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name))));
}

class GstSupportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initGStreamer()); }
};

// What the action does with the promise it is given, and what runPromise must return.
enum class Reply { Structure, Empty, Error, Never };

struct PromiseCase {
    const char* name;
    Reply reply;
    bool hasValue;
    bool hasStructure;
};

TEST_F(GstSupportTest, RunPromiseReturnsOnlyAnAnswerWithoutError) {
    const std::vector<PromiseCase> cases = {
        {"a reply", Reply::Structure, true, true},
        {"a reply without a structure", Reply::Empty, true, false},
        {"an error", Reply::Error, false, false},
        {"no reply within the limit", Reply::Never, false, false},
    };
    for (const PromiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        PromiseCancel cancel;
        std::vector<GstPromise*> kept;  // an unanswered promise, answered after the wait
        const std::optional<StructurePtr> result =
            runPromise(cancel, milliseconds(50), [&](GstPromise* promise) {
                switch (c.reply) {
                    case Reply::Structure:
                        gst_promise_reply(
                            promise, gst_structure_new("answer", "value", G_TYPE_INT, 42, nullptr));
                        break;
                    case Reply::Empty:
                        gst_promise_reply(promise, nullptr);
                        break;
                    case Reply::Error:
                        gst_promise_reply(
                            promise, gst_structure_new("answer", "error", G_TYPE_STRING, "refused",
                                                       nullptr));
                        break;
                    case Reply::Never:
                        kept.push_back(gst_promise_ref(promise));
                        break;
                }
            });
        EXPECT_EQ(result.has_value(), c.hasValue);
        EXPECT_EQ(result.has_value() && *result != nullptr, c.hasStructure);
        if (c.hasStructure) {
            gint value = 0;
            EXPECT_TRUE(gst_structure_get_int(result->get(), "value", &value));
            EXPECT_EQ(value, 42);
        }
        EXPECT_EQ(cancel.pending, nullptr);
        for (GstPromise* promise : kept) {
            // Interrupted by the wait that gave up: a late reply is refused, not delivered.
            EXPECT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_INTERRUPTED);
            gst_promise_unref(promise);
        }
    }
}

TEST_F(GstSupportTest, CancelEndsTheRunningWaitAndEveryLaterOneOnce) {
    PromiseCancel cancel;
    std::vector<GstPromise*> kept;
    std::thread canceller;
    const auto start = std::chrono::steady_clock::now();
    // The limit is far beyond the test's own: only the cancel can end this wait.
    const std::optional<StructurePtr> running =
        runPromise(cancel, milliseconds(60000), [&](GstPromise* promise) {
            kept.push_back(gst_promise_ref(promise));
            canceller = std::thread([&] {
                std::this_thread::sleep_for(milliseconds(20));
                std::lock_guard<std::mutex> lock(cancel.mutex);
                EXPECT_TRUE(cancelPromises(cancel));
            });
        });
    const double waitedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    canceller.join();
    std::printf("cancelled wait returned after %.1f ms\n", waitedMs);
    EXPECT_FALSE(running.has_value());
    EXPECT_LT(waitedMs, 30000.0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(gst_promise_wait(kept[0]), GST_PROMISE_RESULT_INTERRUPTED);
    gst_promise_unref(kept[0]);

    bool emitted = false;
    EXPECT_FALSE(runPromise(cancel, milliseconds(60000), [&](GstPromise*) { emitted = true; }));
    EXPECT_FALSE(emitted) << "no promise is made once cancelled";
    std::lock_guard<std::mutex> lock(cancel.mutex);
    EXPECT_FALSE(cancelPromises(cancel)) << "a second cancel does nothing";
}

void countAdded(GstBin*, GstElement*, gpointer data) {
    ++*sharedFrom<int>(data);
}

TEST_F(GstSupportTest, HandlersHoldTheSharedObjectUntilDisconnectedOrFinalised) {
    auto added = std::make_shared<int>(0);
    GstObjectRef<GstElement> bin = newBin(nullptr);
    const gulong first = connectShared(bin.get(), "element-added", &countAdded, added);
    connectShared(bin.get(), "element-added", &countAdded, added);
    EXPECT_EQ(added.use_count(), 3);

    gst_bin_add(GST_BIN(bin.get()), gst_element_factory_make("identity", nullptr));
    EXPECT_EQ(*added, 2);
    g_signal_handler_disconnect(bin.get(), first);
    EXPECT_EQ(added.use_count(), 2);
    bin.reset();
    EXPECT_EQ(added.use_count(), 1);
}

TEST_F(GstSupportTest, ObjectPropertyIsEmptyWithoutTheObjectOrTheProperty) {
    const GstObjectRef<GstElement> bin = newBin("outer");
    GstElement* inner = gst_bin_new("inner");
    gst_bin_add(GST_BIN(bin.get()), inner);

    const GObjectRef<GstObject> parent = objectProperty<GstObject>(inner, "parent");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent.get(), GST_OBJECT(bin.get()));
    EXPECT_FALSE(objectProperty(bin.get(), "parent")) << "set but empty";
    EXPECT_FALSE(objectProperty(bin.get(), "no-such-property"));
    EXPECT_FALSE(objectProperty(nullptr, "parent"));
}

TEST_F(GstSupportTest, FindsElementsAtAnyDepthByFactory) {
    const GstObjectRef<GstElement> outer = newBin(nullptr);
    GstElement* middle = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(outer.get()), middle, gst_element_factory_make("identity", "a"),
                     gst_element_factory_make("queue", "q"), nullptr);
    gst_bin_add(GST_BIN(middle), gst_element_factory_make("identity", "b"));

    std::vector<std::string> found;
    forEachElementMadeBy(GST_BIN(outer.get()), "identity",
                         [&](GstElement* element) { found.push_back(GST_OBJECT_NAME(element)); });
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace duetline
