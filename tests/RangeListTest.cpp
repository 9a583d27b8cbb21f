/*
 * Checks CRangeList, a linked list of half-open 64-bit ranges kept in the order they were added,
 * neither sorted nor merged. The table tests fill a list, run one operation and compare every node
 * left, so order and duplicates count as much as coverage. The random tests put the same
 * operations through CRangeList and a plain vector version in step, and compare the two after
 * each, which reaches sequences no table lists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "transfer/RangeList.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t GiB = uint64_t{1} << 30;

// Copies the bounds in link order, so that one comparison covers contents, order and the links
// themselves.
Ranges Nodes(const kv::CRangeList& list) {
    Ranges out;
    for (const kv::RangeNode* n = list.GetHead(); n; n = n->pNext)
        out.emplace_back(n->nStart, n->nEnd);
    return out;
}

void Fill(kv::CRangeList& list, const Ranges& ranges) {
    for (auto [s, e] : ranges) list.AddRange(s, e);
}

struct RemoveCase {
    Ranges before;
    uint64_t a, b;
    Ranges after;
};

TEST(RangeList, RemoveRangeCases) {
    // The end is not part of a range: taking [200, 300) from [0, 1000) leaves [0, 200) and [300,
    // 1000). A node that only touches the removed range stays whole. In the first unordered row,
    // [150, 350) cuts [300, 400) at the front, [0, 200) at the back, and splits [100, 500) into
    // [100, 150) and [350, 500).
    const RemoveCase cases[] = {
        {{{0, 1000}}, 200, 300, {{0, 200}, {300, 1000}}},              // split
        {{{0, 200}, {300, 1000}}, 0, 200, {{300, 1000}}},              // inside, first node
        {{{0, 200}, {300, 1000}}, 250, 400, {{0, 200}, {400, 1000}}},  // front cut
        {{{400, 1000}}, 900, 2000, {{400, 900}}},                      // back cut
        {{{0, 200}, {300, 400}, {450, 600}}, 100, 500, {{0, 100}, {500, 600}}},
        {{{0, 1000}}, 0, 1000, {}},
        {{{0, 1000}}, 500, 500, {{0, 1000}}},                          // empty
        {{{0, 1000}}, 600, 500, {{0, 1000}}},                          // inverted
        {{{0, 200}, {300, 1000}}, 200, 300, {{0, 200}, {300, 1000}}},  // the gap
        {{{0, 100}, {200, 300}, {400, 500}},
         250,
         260,
         {{0, 100}, {200, 250}, {260, 300}, {400, 500}}},
        {{{0, 100}, {200, 300}}, 50, 250, {{0, 50}, {250, 300}}},
        {{{0, 100}, {200, 300}}, 0, 0xFFFFFFFF, {}},
        {{{0xFFFFFF00, 0xFFFFFFFF}}, 0xFFFFFFF0, 0xFFFFFFFF, {{0xFFFFFF00, 0xFFFFFFF0}}},
        // Not ordered: every node is cut, and a split keeps its upper piece in place.
        {{{300, 400}, {0, 200}, {100, 500}},
         150,
         350,
         {{350, 400}, {0, 150}, {100, 150}, {350, 500}}},
        {{{0, 100}, {0, 100}}, 20, 30, {{0, 20}, {30, 100}, {0, 20}, {30, 100}}},
        // Offsets beyond 32 bits, and ranges that straddle 4 GiB.
        {{{0, 5 * GiB}}, 4 * GiB - 1, 4 * GiB + 1, {{0, 4 * GiB - 1}, {4 * GiB + 1, 5 * GiB}}},
        {{{0, 4 * GiB}, {6 * GiB, 8 * GiB}}, 2 * GiB, 7 * GiB, {{0, 2 * GiB}, {7 * GiB, 8 * GiB}}},
        {{{4 * GiB, 5 * GiB}}, 0, 4 * GiB, {{4 * GiB, 5 * GiB}}},
        {{{0, UINT64_MAX}}, UINT64_MAX - 1, UINT64_MAX, {{0, UINT64_MAX - 1}}},
    };
    for (const auto& c : cases) {
        kv::CRangeList list;
        Fill(list, c.before);
        list.RemoveRange(c.a, c.b);
        EXPECT_EQ(Nodes(list), c.after) << "remove [" << c.a << ", " << c.b << ")";
        EXPECT_EQ(list.IsEmpty(), c.after.empty());
    }
}

TEST(RangeList, OverlapsCases) {
    struct Case {
        Ranges list;
        uint32_t a, b;
        bool overlaps;
    };
    // Touching is not overlapping: [200, 300) fits the gap exactly, while [199, 300) shares offset
    // 199. Offset 999 is the last one in [300, 1000), so a query from 1000 misses. Empty and
    // inverted queries overlap nothing, even inside a node.
    const Case cases[] = {
        {{{0, 200}, {300, 1000}}, 200, 300, false},
        {{{0, 200}, {300, 1000}}, 199, 300, true},
        {{{0, 200}, {300, 1000}}, 150, 350, true},
        {{{0, 200}, {300, 1000}}, 250, 260, false},
        {{{0, 200}, {300, 1000}}, 10, 10, false},
        {{{0, 200}, {300, 1000}}, 300, 200, false},
        {{{0, 200}, {300, 1000}}, 999, 5000, true},
        {{{0, 200}, {300, 1000}}, 1000, 5000, false},
        {{{0, 200}, {300, 1000}}, 0, 0xFFFFFFFF, true},
        {{{300, 1000}, {0, 200}}, 250, 260, false},  // not ordered
        {{{300, 1000}, {0, 200}}, 100, 101, true},
        {{}, 0, 100, false},
    };
    for (const auto& c : cases) {
        kv::CRangeList list;
        Fill(list, c.list);
        EXPECT_EQ(list.Overlaps(c.a, c.b), c.overlaps) << "[" << c.a << ", " << c.b << ")";
    }
}

TEST(RangeList, AddRangeKeepsOrderAndStoresNoEmptyRange) {
    kv::CRangeList list;
    list.AddRange(10, 10);
    list.AddRange(20, 10);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHead(), nullptr);
    list.AddRange(500, 600);
    list.AddRange(0, 100);
    list.AddRange(0, 100);
    EXPECT_EQ(Nodes(list), (Ranges{{500, 600}, {0, 100}, {0, 100}}));
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    // Adding after RemoveAll shows that the end of the list was reset too; an append behind a
    // removed node would not be reachable from the head.
    list.AddRange(1, 2);
    EXPECT_EQ(Nodes(list), (Ranges{{1, 2}}));
}

TEST(RangeList, AppendsBehindTheLastNodeAfterRemovals) {
    kv::CRangeList list;
    Fill(list, {{0, 100}, {200, 300}});
    // The append position must follow both changes: back to [0, 100) when the last node goes, then
    // on to [460, 500), the upper piece of the split. Otherwise the next range would be lost or
    // land in the wrong place.
    list.RemoveRange(200, 300);  // the tail goes
    list.AddRange(400, 500);
    list.RemoveRange(450, 460);  // a split of the tail
    list.AddRange(50, 60);
    EXPECT_EQ(Nodes(list), (Ranges{{0, 100}, {400, 450}, {460, 500}, {50, 60}}));
}

struct Chunk {
    uint64_t start;
    int32_t length;
    bool operator==(const Chunk&) const = default;
};

std::vector<Chunk> TakeAll(kv::CRangeList& list, int32_t maxLen) {
    std::vector<Chunk> out;
    uint64_t start;
    int32_t length;
    while (list.TakeChunk(maxLen, start, length)) out.push_back({start, length});
    // The call that ends the loop must still write both outputs, as zero; neither variable is set
    // before it.
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 0);
    return out;
}

TEST(RangeList, TakeChunkCases) {
    struct Case {
        Ranges list;
        int32_t maxLen;
        std::vector<Chunk> chunks;
    };
    // A chunk never spans two nodes: with a maximum of 15, [50, 60) gives 10 bytes although
    // another node follows, and [0, 20) then gives 15 and 5. Chunks come in list order, not by
    // offset.
    const Case cases[] = {
        {{{0, 2500}}, 1007, {{0, 1007}, {1007, 1007}, {2014, 486}}},
        {{{100, 1107}}, 1007, {{100, 1007}}},
        {{{0, 100}, {0, 100}}, 1007, {{0, 100}, {0, 100}}},
        {{{50, 60}, {0, 20}}, 15, {{50, 10}, {0, 15}, {15, 5}}},
        {{}, 1007, {}},
        {{{0, 100}}, 0, {}},  // no positive maximum: nothing is taken
        {{{0, 100}}, -5, {}},
    };
    for (const auto& c : cases) {
        kv::CRangeList list;
        Fill(list, c.list);
        EXPECT_EQ(TakeAll(list, c.maxLen), c.chunks);
        // Without a positive maximum the list must be left as it was.
        EXPECT_EQ(list.IsEmpty(), c.maxLen > 0 || c.list.empty());
    }
}

TEST(RangeList, TakeChunkCutsNodesLongerThanTwoGiB) {
    kv::CRangeList list;
    // The length is above 2147483647, so narrowing it to int32_t before comparing it with the
    // maximum would turn it negative and make the node look short enough to take whole.
    list.AddRange(0, 3'000'000'000u);
    uint64_t start;
    int32_t length;
    ASSERT_TRUE(list.TakeChunk(1007, start, length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 1007);
    EXPECT_EQ(Nodes(list), (Ranges{{1007, 3'000'000'000u}}));
}

TEST(RangeList, TakeChunkGivesOffsetsBeyondFourGiB) {
    kv::CRangeList list;
    // The first chunk runs across the 4 GiB mark, from 600 below to 400 above, and leaves 100
    // bytes that start beyond 32 bits.
    list.AddRange(4 * GiB - 600, 4 * GiB + 500);
    uint64_t start;
    int32_t length;
    std::vector<std::pair<uint64_t, int32_t>> chunks;
    while (list.TakeChunk(1000, start, length)) chunks.emplace_back(start, length);
    const std::vector<std::pair<uint64_t, int32_t>> want = {{4 * GiB - 600, 1000},
                                                            {4 * GiB + 400, 100}};
    EXPECT_EQ(chunks, want);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(RangeList, OverlapsBeyondFourGiB) {
    kv::CRangeList list;
    list.AddRange(5 * GiB, 5 * GiB + 10);
    EXPECT_FALSE(list.Overlaps(GiB, GiB + 10));  // the same low 32 bits, 4 GiB lower
    EXPECT_TRUE(list.Overlaps(5 * GiB + 9, 6 * GiB));
}

// The operations done the plain way, node by node, as a reference for the indexed list.
class ReferenceList {
  public:
    void Add(uint32_t s, uint32_t e) {
        if (s < e) nodes.emplace_back(s, e);
    }
    void Remove(uint32_t a, uint32_t b) {
        if (a >= b) return;
        Ranges out;
        // With a < b, each node is dropped, cut at the front, cut at the back, split, or kept, in
        // the order of the tests below. Rebuilding the vector keeps the pieces where their node
        // was.
        for (auto [s, e] : nodes) {
            if (a <= s && e <= b) continue;
            if (a <= s && s < b && b < e) {
                out.emplace_back(b, e);
            } else if (s < a && a < e && e <= b) {
                out.emplace_back(s, a);
            } else if (s < a && b < e) {
                out.emplace_back(s, a);
                out.emplace_back(b, e);
            } else {
                out.emplace_back(s, e);
            }
        }
        nodes = out;
    }
    bool Overlaps(uint32_t a, uint32_t b) const {
        if (a >= b) return false;
        for (auto [s, e] : nodes) {
            // The query starts inside the node, ends inside it, or covers it. For node [300, 1000)
            // and query [250, 400) the second test holds.
            if ((s <= a && a < e) || (s < b && b <= e) || (a <= s && e <= b)) return true;
        }
        return false;
    }
    // Needs a positive maxLen, since the cast below would turn a negative one into a huge length.
    bool Take(int32_t maxLen, Chunk& chunk) {
        if (nodes.empty()) return false;
        auto& [s, e] = nodes.front();
        const uint32_t len = e - s;
        if (len > static_cast<uint32_t>(maxLen)) {
            chunk = {s, maxLen};
            // The binding refers to the stored node, so this shortens it in place: [0, 100) with
            // maxLen 64 gives 64 bytes and leaves [64, 100).
            s += maxLen;
        } else {
            chunk = {s, static_cast<int32_t>(len)};
            nodes.erase(nodes.begin());
        }
        return true;
    }
    Ranges nodes;
};

// Random operations on both lists; the nodes must stay identical after every step.
// addWeight 0 gives the receiver's pattern (one range, then removals).
void CrossCheck(uint32_t seed, int addWeight, uint32_t space) {
    // The fixed seed makes a failure repeatable from the numbers in its message.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> pos(0, space);
    // Of the 10 + addWeight equally likely values, 5 remove, 3 query, 2 take a chunk and the rest
    // add.
    std::uniform_int_distribution<int> op(0, 9 + addWeight);
    kv::CRangeList list;
    ReferenceList ref;
    list.AddRange(0, space);
    ref.Add(0, space);
    for (int step = 0; step < 3000; ++step) {
        uint32_t a = pos(rng);
        // One time in four b is drawn from the whole space and may lie below a; otherwise the
        // range is at most a fiftieth of the space. Near the 32-bit top the sum wraps: 0xFFFFFFF0
        // + 0x20 becomes 0x10, an inverted range that both lists must ignore.
        uint32_t b = rng() % 4 == 0 ? pos(rng) : a + rng() % (space / 50 + 1);
        const int o = op(rng);
        if (o < 5) {
            list.RemoveRange(a, b);
            ref.Remove(a, b);
        } else if (o < 8) {
            ASSERT_EQ(list.Overlaps(a, b), ref.Overlaps(a, b)) << "seed " << seed;
        } else if (o < 10) {
            const int32_t maxLen = 1 + static_cast<int32_t>(rng() % 64);
            Chunk got{}, want{};
            uint64_t start;
            int32_t length;
            const bool took = list.TakeChunk(maxLen, start, length);
            ASSERT_EQ(took, ref.Take(maxLen, want));
            // When nothing was taken, both chunks stay zero and compare equal.
            if (took) got = {start, length};
            ASSERT_EQ(got, want);
        } else {
            list.AddRange(a, b);
            ref.Add(a, b);
        }
        ASSERT_EQ(Nodes(list), ref.nodes) << "seed " << seed << " step " << step;
        // Every node, and every stretch between neighbours, as a query of its own.
        for (size_t i = 0; i < ref.nodes.size(); ++i) {
            auto [s, e] = ref.nodes[i];
            ASSERT_TRUE(list.Overlaps(s, e)) << "seed " << seed << " step " << step;
            if (i > 0) {
                const uint32_t prevEnd = ref.nodes[i - 1].second;
                // On an unordered list prevEnd can lie above s; the query is then inverted and
                // both sides must say no.
                ASSERT_EQ(list.Overlaps(prevEnd, s), ref.Overlaps(prevEnd, s));
            }
        }
        // Without adds an emptied list would stay empty, and the remaining steps would test
        // nothing.
        if (ref.nodes.empty() && addWeight == 0) {
            list.AddRange(0, space);
            ref.Add(0, space);
        }
    }
}

TEST(RangeList, MatchesPlainWalkOnOrderedLists) {
    for (uint32_t seed = 1; seed <= 20; ++seed) CrossCheck(seed, 0, 5000);
}

TEST(RangeList, MatchesPlainWalkOnUnorderedLists) {
    for (uint32_t seed = 1; seed <= 20; ++seed) CrossCheck(seed, 3, 2000);
}

TEST(RangeList, MatchesPlainWalkNearTheTopOfTheOffsetSpace) {
    // Positions here span the full 32 bits, so sums can wrap, which the smaller spaces above never
    // reach.
    for (uint32_t seed = 1; seed <= 5; ++seed) CrossCheck(seed, 1, 0xFFFFFFFF);
}

}  // namespace
