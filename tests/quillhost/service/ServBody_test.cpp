#include "quillhost/service/ServBody.h"

#include <gtest/gtest.h>

#include <string>

namespace velm::http {
namespace {

// A body keeps its bytes through every kind of growth: on the heap, into a mapping of its own,
// within the room it reserved, beyond that room, and when it is moved.
TEST(ServBody, KeepsItsBytesWhateverItGrowsInto) {
    TBody body;
    std::string expected;
    const auto write = [&](std::size_t count) {
        ASSERT_LE(body.size() + count, body.capacity());
        for (std::size_t i = 0; i < count; ++i)
            body.End()[i] = static_cast<char>('a' + (expected.size() + i) % 26);
        body.Grew(count);
        expected.append(body.data() + body.size() - count, count);
    };
    const struct {
        std::size_t capacity, most;
    } steps[] = {
        {1000, 1000},                   // heap
        {100 * 1000, 6 << 20},          // still heap
        {TBody::kMappedFrom, 6 << 20},  // a mapping reserved up to 6 MiB
        {3 << 20, 6 << 20},             // within the reservation, huge pages asked
        {7 << 20, 7 << 20},             // beyond it while part of it is unused
        {9 << 20, 9 << 20},             // and once more
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(body.Reserve(step.capacity, step.most)) << step.capacity;
        EXPECT_GE(body.capacity(), step.capacity);
        write(body.capacity() - body.size());
        EXPECT_EQ(body.View(), expected) << step.capacity;
    }
    TBody moved(std::move(body));
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(moved.View(), expected);
    body = std::move(moved);
    EXPECT_EQ(body.View(), expected);
    body.Clear();
    EXPECT_EQ(body.capacity(), 0u);
    EXPECT_EQ(TBody(std::string_view("{}")).View(), "{}");
}

}  // namespace
}  // namespace velm::http
