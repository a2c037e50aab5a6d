#include "providers/text_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tolvaranix::providers {
namespace {

using namespace std::chrono_literals;

TEST(TextChannel, DeliversInOrderAndEndsWhenTheSendersAreGone) {
    auto [tx, rx] = make_text_channel();
    std::string owned = "morceau";
    tx.send(owned);
    owned.assign("changé");
    {
        TextSender copy = tx;
        std::thread worker([copy] {
            for (int i = 0; i < 100; ++i) copy.send(std::to_string(i));
        });
        worker.join();
    }
    EXPECT_EQ(rx.recv(), "morceau");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rx.recv(), std::to_string(i));

    std::thread late([tx = std::move(tx)]() mutable {
        tx.send("fin");
        TextSender gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv(), "fin");
    late.join();
    EXPECT_EQ(rx.recv(), std::nullopt);  // returns at once: no sender left
}

TEST(TextChannel, SendingAfterTheReceiverIsGoneNeitherFailsNorBlocks) {
    auto channel = make_text_channel();
    TextSender tx = channel.first;
    { TextReceiver dropped = std::move(channel.second); }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) tx.send("perdu");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tolvaranix::providers
