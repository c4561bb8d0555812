#include <common/handler.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

TEST(HandlerTest, CleanupRunsExactlyOnce)
{
    const struct {
        const char* name;
        int disconnects;
    } cases[]{
        {"destroyed without disconnect", 0},
        {"disconnect then destroy", 1},
        {"two disconnects then destroy", 2},
    };
    for (const auto& c : cases) {
        int runs = 0;
        {
            auto handler = common::MakeCleanupHandler([&] { ++runs; });
            for (int i = 0; i < c.disconnects; ++i) {
                handler->disconnect();
                EXPECT_EQ(runs, 1) << c.name;
            }
            EXPECT_EQ(runs, c.disconnects > 0 ? 1 : 0) << c.name;
        }
        EXPECT_EQ(runs, 1) << c.name;
    }

    // An empty function does nothing on either path.
    auto empty = common::MakeCleanupHandler(std::function<void()>{});
    empty->disconnect();
    empty.reset();
}

TEST(HandlerTest, EchoReturnsItsArgument)
{
    auto echo = common::MakeEcho();
    for (const std::string& text : {std::string{}, std::string{"hello"}, std::string{"a\0b", 3}}) {
        EXPECT_EQ(echo->echo(text), text);
    }
}
