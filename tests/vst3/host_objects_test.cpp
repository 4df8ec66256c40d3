// The host-side objects as a plug-in sees them: through their interface tables only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vst3/host/component_handler.h"
#include "vst3/host/event_list.h"
#include "vst3/host/host_context.h"
#include "vst3/host/host_message.h"
#include "vst3/host/memory_stream.h"
#include "vst3/host/parameter_changes.h"

namespace velmora::vst3 {
namespace {

// Plays the plug-in's part against the host objects: a test takes an interface pointer from an
// as_... method, fetches the function table behind it with table(), and passes that same pointer
// back as the first argument of the call. An interface pointer points at a word holding the
// table's address, so one dereference is enough, but the cast is unchecked and the table type
// named must fit the interface. Where the interface cannot show a result, such as the order of
// queued points, the test looks at the C++ object that make_host returned. The component handler
// is driven through its static functions instead of a table.
template <class Vtbl>
Vtbl* table(void* object) {
    return *static_cast<Vtbl**>(object);
}

TEST(HostContext, NamesTheHostCreatesMessagesAndAnswersItsInterfaces) {
    auto context = make_host<VelHostContext>();
    void* app = context->as_host_application();
    auto* t = table<v3_host_application_cpp>(app);

    int16_t name[128];
    // The filler leaves no zero in the buffer, so the loop below can only stop, and name[127] can
    // only be 0, because get_name wrote those zeros itself.
    std::memset(name, 0x55, sizeof name);
    ASSERT_EQ(t->app.get_name(app, name), V3_OK);
    std::string text;
    for (int i = 0; name[i]; ++i) text += static_cast<char>(name[i]);
    EXPECT_EQ(text, "Velmora Studio");
    EXPECT_EQ(name[127], 0);
    EXPECT_EQ(t->app.get_name(app, nullptr), V3_INVALID_ARG);

    // Lookup: FUnknown and IHostApplication give the same face, IPlugInterfaceSupport another.
    void* unknown = nullptr;
    void* support = nullptr;
    // Starts non-null so that the null check below proves that a failed lookup clears the caller's
    // pointer and does not merely return an error.
    void* none = reinterpret_cast<void*>(1);
    ASSERT_EQ(t->query_interface(app, v3_funknown_iid, &unknown), V3_OK);
    EXPECT_EQ(unknown, app);
    ASSERT_EQ(t->query_interface(app, v3_plug_interface_support_iid, &support), V3_OK);
    EXPECT_NE(support, app);
    EXPECT_EQ(t->query_interface(app, v3_component_iid, &none), V3_NO_INTERFACE);
    EXPECT_EQ(none, nullptr);
    auto* s = table<v3_plug_interface_support_cpp>(support);
    EXPECT_EQ(s->support.is_plug_interface_supported(support, v3_edit_controller_iid), V3_TRUE);
    EXPECT_EQ(s->support.is_plug_interface_supported(support, v3_midi_mapping_iid), V3_FALSE);
    // Both faces share one reference count: the creator, `unknown` and `support` make three, and
    // releasing through `support` leaves two. Each successful query_interface needs its own unref,
    // on whichever face it returned.
    EXPECT_EQ(s->unref(support), 2u);  // the creator's and the one `unknown` holds
    t->unref(unknown);

    v3_tuid message_iid, list_iid, other;
    std::memcpy(message_iid, v3_message_iid, 16);
    std::memcpy(list_iid, v3_attribute_list_iid, 16);
    std::memcpy(other, v3_bstream_iid, 16);
    void* message = nullptr;
    // The id is given twice, once as the class and once as the interface wanted. The two must
    // agree: the message class asked for with the list interface is refused at the end of this
    // test.
    ASSERT_EQ(t->app.create_instance(app, message_iid, message_iid, &message), V3_OK);
    auto* m = table<v3_message_cpp>(message);
    EXPECT_EQ(m->msg.get_message_id(message), nullptr);
    m->msg.set_message_id(message, "hello");
    EXPECT_STREQ(m->msg.get_message_id(message), "hello");
    // The attribute list comes without a reference for the caller to give back. It is not released
    // here, and the message's single unref still reaches 0, so the pointer is good only while the
    // message lives.
    v3_attribute_list** attributes = m->msg.get_attributes(message);
    ASSERT_NE(attributes, nullptr);
    auto* a = table<v3_attribute_list_cpp>(attributes);
    EXPECT_EQ(a->attrlist.set_int(attributes, "n", -5), V3_OK);
    int64_t n = 0;
    EXPECT_EQ(a->attrlist.get_int(attributes, "n", &n), V3_OK);
    EXPECT_EQ(n, -5);
    double f = 0;
    EXPECT_EQ(a->attrlist.get_float(attributes, "n", &f), V3_FALSE) << "a value keeps its type";
    EXPECT_EQ(m->unref(message), 0u);

    void* list = nullptr;
    ASSERT_EQ(t->app.create_instance(app, list_iid, list_iid, &list), V3_OK);
    table<v3_funknown>(list)->unref(list);
    // Non-null again, to show that a refused creation clears the pointer too. The stream id used
    // first is a real interface id, but not one this host creates objects for.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(t->app.create_instance(app, other, other, &refused), V3_FALSE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(t->app.create_instance(app, message_iid, list_iid, &refused), V3_FALSE);
}

TEST(HostAttributeList, TextsAndBytes) {
    auto list = make_host<HostAttributeList>();
    void* self = list->as_attribute_list();
    auto* a = table<v3_attribute_list_cpp>(self);
    const int16_t text[] = {'a', 'b', 'c', 'd', 0};
    ASSERT_EQ(a->attrlist.set_string(self, "t", text), V3_OK);
    int16_t out[8];
    // The size is in bytes, not characters: `out` has 8 units of 2 bytes, so 16 is passed, and the
    // five units of the text with its end mark fit.
    ASSERT_EQ(a->attrlist.get_string(self, "t", out, sizeof out), V3_OK);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), std::vector<int16_t>(text, text + 5));
    // Three units are 6 bytes, so "abcd" is cut to two characters to leave room for the final
    // zero. Cutting still counts as success, so a caller cannot tell from the result that text was
    // lost.
    int16_t small[3];
    ASSERT_EQ(a->attrlist.get_string(self, "t", small, sizeof small), V3_OK);
    EXPECT_EQ(std::vector<int16_t>(small, small + 3), (std::vector<int16_t>{'a', 'b', 0}))
        << "cut, still ends";
    EXPECT_EQ(a->attrlist.get_string(self, "missing", out, sizeof out), V3_FALSE);

    const uint8_t bytes[3] = {9, 8, 7};
    ASSERT_EQ(a->attrlist.set_binary(self, "b", bytes, 3), V3_OK);
    const void* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(a->attrlist.get_binary(self, "b", &data, &size), V3_OK);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    // Setting a key again replaces its value together with its type: "b" held three bytes and now
    // reads back as a float.
    ASSERT_EQ(a->attrlist.set_float(self, "b", 0.5), V3_OK);
    double f = 0;
    EXPECT_EQ(a->attrlist.get_float(self, "b", &f), V3_OK);
    EXPECT_EQ(f, 0.5);
}

TEST(MemoryStream, WritesGrowReadsStopAtTheEndAndViewsAreReadOnly) {
    auto stream = make_host<MemoryStream>();
    void* self = stream->as_stream();
    auto* s = table<v3_bstream_cpp>(self);
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    int32_t n = 0;
    ASSERT_EQ(s->stream.write(self, bytes, 5, &n), V3_OK);
    EXPECT_EQ(n, 5);
    int64_t pos = 0;
    ASSERT_EQ(s->stream.seek(self, 2, V3_SEEK_SET, &pos), V3_OK);
    ASSERT_EQ(s->stream.write(self, bytes, 5, &n), V3_OK);  // overwrites from 2, grows to 7
    EXPECT_EQ(stream->bytes().size(), 7u);
    // The stream now holds 1 2 1 2 3 4 5. Three back from the end of 7 is position 4, so a read of
    // 10 gets only the last three bytes, 3 4 5, and reports that count.
    ASSERT_EQ(s->stream.seek(self, -3, V3_SEEK_END, &pos), V3_OK);
    EXPECT_EQ(pos, 4);
    uint8_t out[10] = {};
    ASSERT_EQ(s->stream.read(self, out, 10, &n), V3_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    // Reading at the end is a success with 0 bytes, so callers have to look at the count to notice
    // the end.
    ASSERT_EQ(s->stream.read(self, out, 10, &n), V3_OK);
    EXPECT_EQ(n, 0);
    // A seek before the start is refused and leaves the position where the last read put it, at 7.
    EXPECT_EQ(s->stream.seek(self, -1, V3_SEEK_SET, &pos), V3_INVALID_ARG);
    ASSERT_EQ(s->stream.tell(self, &pos), V3_OK);
    EXPECT_EQ(pos, 7);

    const uint8_t source[3] = {7, 8, 9};
    // The view refers to `source` itself, so the array has to outlive it. The refused write does
    // not move the position: the read after it still gets all 3 bytes.
    auto view = make_host<MemoryStream>(std::span<const uint8_t>(source, 3));
    void* v = view->as_stream();
    EXPECT_EQ(table<v3_bstream_cpp>(v)->stream.write(v, bytes, 1, &n), V3_FALSE);
    ASSERT_EQ(table<v3_bstream_cpp>(v)->stream.read(v, out, 3, &n), V3_OK);
    EXPECT_EQ(view->bytes().data(), source) << "read in place, not copied";
}

TEST(ParameterChanges, QueuesKeepOrderAndAppendAtEqualOffsets) {
    auto changes = make_host<ParameterChanges>();
    void* self = changes->as_changes();
    auto* c = table<v3_param_changes_cpp>(self);
    v3_param_id id = 7;
    int32_t index = -1;
    auto** queue = c->changes.add_param_data(self, &id, &index);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(index, 0);
    auto* q = table<v3_param_value_queue_cpp>(queue);
    int32_t point = 0;
    // Points arrive out of order: 0 goes before the first 10, 5 between them, and the second 10
    // behind the first. At equal offsets the later arrival stays last, so 0.3 is the value that
    // holds after offset 10.
    for (auto [offset, value] :
         std::vector<std::pair<int32_t, double>>{{10, 0.1}, {0, 0.2}, {10, 0.3}, {5, 0.4}})
        q->queue.add_point(queue, offset, value, &point);
    EXPECT_EQ(changes->queue_points(0),
              (std::vector<std::pair<int32_t, double>>{{0, 0.2}, {5, 0.4}, {10, 0.1}, {10, 0.3}}));
    EXPECT_EQ(q->queue.get_param_id(queue), 7u);
    EXPECT_EQ(c->changes.add_param_data(self, &id, &index), queue) << "one queue per parameter";

    // More parameters than prepared still fit, and earlier queues stay where they are.
    for (v3_param_id more = 100; more < 160; ++more) c->changes.add_param_data(self, &more, &index);
    // Sixty new ids, 100 to 159, join id 7, giving 61 queues with indexes 0 to 60; index 61 is
    // therefore the first one answered with null.
    EXPECT_EQ(c->changes.get_param_count(self), 61);
    EXPECT_EQ(c->changes.get_param_data(self, 0), queue);
    EXPECT_EQ(c->changes.get_param_data(self, 61), nullptr);
    changes->clear();
    EXPECT_EQ(c->changes.get_param_count(self), 0);
}

TEST(EventList, HoldsFiftyEventsAndNoMore) {
    auto events = make_host<EventList>(50);
    void* self = events->as_event_list();
    auto* e = table<v3_event_list_cpp>(self);
    v3_event event{};
    for (int i = 0; i < 50; ++i) {
        event.sample_offset = i;
        ASSERT_EQ(e->list.add_event(self, &event), V3_OK);
    }
    // The list does not grow past the capacity given to make_host: the 51st event is refused and
    // the fifty already there stay readable at indexes 0 to 49.
    EXPECT_NE(e->list.add_event(self, &event), V3_OK);
    EXPECT_EQ(e->list.get_event_count(self), 50u);
    v3_event got{};
    ASSERT_EQ(e->list.get_event(self, 49, &got), V3_OK);
    EXPECT_EQ(got.sample_offset, 49);
    EXPECT_EQ(e->list.get_event(self, 50, &got), V3_INVALID_ARG);
}

TEST(ComponentHandler, QueuesEditsUntilDrainedAndAnswersTheRest) {
    auto handler = make_host<VelComponentHandler>();
    void* self = handler->as_handler();
    EXPECT_EQ(VelComponentHandler::begin_edit(self, 1), V3_OK);
    EXPECT_EQ(VelComponentHandler::end_edit(self, 1), V3_OK);
    EXPECT_EQ(VelComponentHandler::restart_component(self, V3_RESTART_PARAM_VALUES_CHANGED), V3_OK);
    for (auto [id, value] : std::vector<std::pair<v3_param_id, double>>{{1, 0.1}, {2, 0.2}, {1, 0.3}})
        EXPECT_EQ(VelComponentHandler::perform_edit(self, id, value), V3_OK);
    auto changes = make_host<ParameterChanges>();
    // Queues appear in the order in which their parameters were first edited, and both edits of
    // parameter 1 survive in sequence, all at offset 0. The begin, end and restart calls above
    // were answered with V3_OK but add no queue. Draining also empties the handler, so the second
    // drain below delivers nothing.
    handler->drain_edits(*changes);
    ASSERT_EQ(changes->count(), 2);
    EXPECT_EQ(changes->queue_points(0), (std::vector<std::pair<int32_t, double>>{{0, 0.1}, {0, 0.3}}));
    EXPECT_EQ(changes->queue_points(1), (std::vector<std::pair<int32_t, double>>{{0, 0.2}}));
    changes->clear();
    handler->drain_edits(*changes);
    EXPECT_EQ(changes->count(), 0);
}

}  // namespace
}  // namespace velmora::vst3
