/*
 * Checks messages and commands as plain values, without a loop. The message tests cover typed
 * access, sharing between copies and the text form of keys. The command tests build each kind and
 * call Resolve directly, passing a time of their own where the result depends on it.
 */
#include "tui/msg.h"

#include <gtest/gtest.h>

#include <string>

namespace murmel::tui {
namespace {

using namespace std::chrono_literals;

struct Note {
  int N = 0;
  std::string Text{};
};
struct Other {};

TEST(MsgTest, TypedAccess) {
  const Msg msg = Note{7, "seven"};
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg.Is<Note>());
  EXPECT_FALSE(msg.Is<Other>());
  EXPECT_EQ(msg.As<Other>(), nullptr);
  ASSERT_NE(msg.As<Note>(), nullptr);
  EXPECT_EQ(msg.As<Note>()->N, 7);
  EXPECT_EQ(msg.As<Note>()->Text, "seven");

  const Msg copy = msg;  // NOLINT: the copy is what is tested
  // Equal addresses, not just equal contents, show that copying a Msg does not copy the Note.
  EXPECT_EQ(copy.As<Note>(), msg.As<Note>()) << "copies share the value";

  const Msg empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.Is<Note>());
  EXPECT_EQ(empty.As<Note>(), nullptr);
}

TEST(MsgTest, KeyTextForm) {
  // Some entries leave out Name or Text to reach the fallbacks in String: a lone " " still has to
  // read "space".
  const struct {
    KeyMsg key;
    std::string want;
  } cases[] = {
      {{.Text = "q", .Name = "q"}, "q"},
      {{.Text = "Q", .Name = "Q"}, "Q"},
      {{.Text = "q"}, "q"},
      {{.Text = " ", .Name = "space"}, "space"},
      {{.Text = " "}, "space"},
      {{.Name = "ctrl+c"}, "ctrl+c"},
      {{.Name = "pgdown"}, "pgdown"},
      {{.Text = "x", .Name = "x", .Alt = true}, "alt+x"},
      {{.Text = "é", .Name = "é"}, "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.String(), c.want) << c.want;
  }
}

TEST(CmdTest, KindsAndTheirMessages) {
  EXPECT_FALSE(Cmd());
  EXPECT_FALSE(Cmd().Resolve());

  const Cmd quit = Quit();
  EXPECT_TRUE(quit.IsQuit());
  EXPECT_TRUE(quit.Resolve().Is<QuitMsg>());

  // A fixed time 5 s after the clock's epoch makes the expected N exactly 5, with no waiting.
  const Clock::time_point at = Clock::time_point() + 5s;
  const Cmd tick =
      Tick(16'666'666ns, [](Clock::time_point t) { return Note{static_cast<int>(t.time_since_epoch() / 1s)}; });
  ASSERT_TRUE(tick.IsTick());
  EXPECT_EQ(tick.Span(), 16'666'666ns);
  ASSERT_TRUE(tick.Resolve(at).Is<Note>());
  // As points into the temporary message, so N is read within the same expression.
  EXPECT_EQ(tick.Resolve(at).As<Note>()->N, 5) << "the tick's message gets the time its span ended";

  const Cmd func = Func([] { return Note{3}; });
  ASSERT_TRUE(func.IsFunc());
  EXPECT_EQ(func.Resolve().As<Note>()->N, 3);

  EXPECT_FALSE(Tick(1s, nullptr));
  EXPECT_FALSE(Func(nullptr));
}

TEST(CmdTest, BatchDropsNonesAndCollapses) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  EXPECT_TRUE(Batch({Cmd(), Quit()}).IsQuit()) << "a single command stands for itself";

  const Cmd batch = Batch({Func([] { return Note{1}; }), Cmd(), Quit()});
  ASSERT_TRUE(batch.IsBatch());
  // Of three commands the empty one is dropped, and the other two keep their order.
  ASSERT_EQ(batch.Children().size(), 2u);
  EXPECT_TRUE(batch.Children()[0].IsFunc());
  EXPECT_TRUE(batch.Children()[1].IsQuit());
  // Resolving the batch itself gives the empty message, although both of its children would yield
  // one.
  EXPECT_FALSE(batch.Resolve());
}

}  // namespace
}  // namespace murmel::tui
