// The test-only answer queue of the file dialogs: answers come back oldest
// first, per kind, and only in the shapes a chooser could give.
#include <gtest/gtest.h>

#include "shell/dialog_answers.hpp"

namespace vpos::shell {
namespace {

TEST(DialogAnswers, ServesEachKindOldestFirst) {
  DialogAnswers q;
  ASSERT_TRUE(queue_dialog_answer(q, "open", "/tmp/a.csv"));
  ASSERT_TRUE(queue_dialog_answer(q, "save", "/tmp/out.csv"));
  ASSERT_TRUE(queue_dialog_answer(q, "open", nullptr));
  EXPECT_EQ(take_dialog_answer(q, "open"), json("/tmp/a.csv"));
  EXPECT_EQ(take_dialog_answer(q, "save"), json("/tmp/out.csv"));
  EXPECT_EQ(take_dialog_answer(q, "save"), std::nullopt);
  EXPECT_EQ(take_dialog_answer(q, "open"), json(nullptr));  // a cancelled dialog
  EXPECT_EQ(take_dialog_answer(q, "open"), std::nullopt);
  ASSERT_TRUE(queue_dialog_answer(q, "open", "/tmp/b.csv"));
  clear_dialog_answers(q);
  EXPECT_EQ(take_dialog_answer(q, "open"), std::nullopt);
}

TEST(DialogAnswers, RefusesWhatNoChooserAnswers) {
  DialogAnswers q;
  const std::pair<std::string, json> refused[] = {
      {"open", "relative.csv"},
      {"open", ""},
      {"open", 7},
      {"open", json::array()},
      {"open", json::array({"/a", "b"})},
      {"save", json::array({"/a"})},  // a save dialog names one file
      {"message", "/a"},
      {"open", std::string("/a\0b", 4)},
  };
  for (const auto& [kind, answer] : refused) {
    EXPECT_FALSE(queue_dialog_answer(q, kind, answer)) << kind << " " << answer.dump();
  }
  EXPECT_TRUE(q.open.empty());
  EXPECT_TRUE(q.save.empty());
  EXPECT_TRUE(queue_dialog_answer(q, "open", json::array({"/a", "/b"})));
}

}  // namespace
}  // namespace vpos::shell
