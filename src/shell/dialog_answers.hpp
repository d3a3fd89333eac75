// Answers queued for the open and save dialogs, for end-to-end tests only.
//
// A test cannot click through a GTK file chooser, so in the automation build
// started with --automation the page may queue what the next dialog of a kind
// answers:
//   shell:dialog.queueAnswer {kind: "open"|"save", answer: path | [paths] | null}
//   shell:dialog.clearAnswers {}
// While a kind has a queued answer, dialog.open (or dialog.save) takes the
// oldest one and answers it at once instead of showing the chooser; with the
// queue empty the real chooser opens as always. Both calls are unknown
// commands in any other build or run.
//
// Answers are checked as the chooser's own would be: an absolute path, an
// array of absolute paths (an open dialog asked for several files), or null
// (cancelled). Main thread only, like every dialog call.
#pragma once

#include <deque>
#include <optional>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos::shell {

struct DialogAnswers {
  std::deque<json> open;
  std::deque<json> save;
};

// kind is "open" or "save". Fails with the reason the answer was refused.
Result<> queue_dialog_answer(DialogAnswers& answers, std::string_view kind, const json& answer);

// The oldest queued answer of the kind, removed from the queue.
std::optional<json> take_dialog_answer(DialogAnswers& answers, std::string_view kind);

void clear_dialog_answers(DialogAnswers& answers);

}  // namespace vpos::shell
