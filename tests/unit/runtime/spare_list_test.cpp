// The per-thread free list under the spare buffers and the receive buffers: what it keeps, for which
// thread, how much, and what happens to a thing given back while its thread ends.
#include "runtime/spare_list.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// A shared_ptr's use count tells whether the list kept a copy or let it go.
using Item = std::shared_ptr<int>;

TEST(SpareList, TakesBackOnTheSameThreadOnlyWhatWasGivenThere) {
    using List = runtime::SpareList<Item, 4, struct SameThreadTag>;
    EXPECT_EQ(List::take(), nullptr);
    const Item item = std::make_shared<int>(1);
    List::give(item);
    EXPECT_EQ(item.use_count(), 2);

    Item elsewhere = std::make_shared<int>(0);
    std::thread([&] { elsewhere = List::take(); }).join();
    EXPECT_EQ(elsewhere, nullptr);

    EXPECT_EQ(List::take(), item);
    EXPECT_EQ(List::take(), nullptr);
}

TEST(SpareList, KeepsNoMoreThanItsLimitAndLetsTheRestGo) {
    using List = runtime::SpareList<Item, 2, struct LimitTag>;
    EXPECT_EQ(List::take(), nullptr);
    const Item first = std::make_shared<int>(1), second = std::make_shared<int>(2),
               third = std::make_shared<int>(3);
    List::give(first);
    List::give(second);
    List::give(third);
    EXPECT_EQ(third.use_count(), 1);
    EXPECT_EQ(List::take(), second);
    EXPECT_EQ(List::take(), first);
    EXPECT_EQ(List::take(), nullptr);
}

// A helper thread that only ever lets things go must not hold on to them.
TEST(SpareList, ThreadThatNeverTookKeepsNothing) {
    using List = runtime::SpareList<Item, 4, struct NeverTookTag>;
    const Item item = std::make_shared<int>(1);
    std::thread([&] { List::give(item); }).join();
    EXPECT_EQ(item.use_count(), 1);
}

// A thing can come back from a thread-local object destroyed after the thread's list (a frame that
// ends with its loop): it is let go, and nothing reads the list that is gone.
TEST(SpareList, ThingGivenBackAfterTheThreadsListIsGoneIsLetGo) {
    using List = runtime::SpareList<Item, 4, struct GoneTag>;
    const Item item = std::make_shared<int>(1);
    bool tookNothing = false;
    struct LateGiver {
        const Item* item = nullptr;
        bool* tookNothing = nullptr;
        ~LateGiver() {
            List::give(*item);
            *tookNothing = List::take() == nullptr;
        }
    };
    std::thread([&] {
        // Made before the list, so destroyed after it.
        thread_local LateGiver late;
        late.item = &item;
        late.tookNothing = &tookNothing;
        const Item kept = List::take();
        List::give(std::make_shared<int>(2));
    }).join();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_TRUE(tookNothing);
}

}  // namespace
