/*
 * Keeps two first-in, first-out queues of ready answers, one for open and one for save dialogs.
 * Answers are checked when they are queued, so the taker need not test their form again. An
 * unknown kind is an error when queueing but simply no answer when taking.
 */
#include "shell/dialog_answers.hpp"

namespace vpos::shell {

namespace {

bool absolute_path(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.front() == '/' && s.find('\0') == std::string::npos;
}

std::deque<json>* queue_of(DialogAnswers& answers, std::string_view kind) {
  if (kind == "open") return &answers.open;
  if (kind == "save") return &answers.save;
  return nullptr;
}

}  // namespace

Result<> queue_dialog_answer(DialogAnswers& answers, std::string_view kind, const json& answer) {
  std::deque<json>* queue = queue_of(answers, kind);
  if (!queue) return fail("The dialog kind must be open or save");
  bool ok = answer.is_null() || absolute_path(answer);
  // An empty list is refused, so whoever takes a list may read its first element.
  if (!ok && answer.is_array() && kind == "open" && !answer.empty()) {
    ok = true;
    for (const json& p : answer) ok = ok && absolute_path(p);
  }
  if (!ok) return fail("A dialog answer must be an absolute path, a list of them for an open dialog, or null");
  queue->push_back(answer);
  return {};
}

std::optional<json> take_dialog_answer(DialogAnswers& answers, std::string_view kind) {
  std::deque<json>* queue = queue_of(answers, kind);
  // An empty optional means nothing is queued; a returned JSON null is a queued cancel.
  if (!queue || queue->empty()) return std::nullopt;
  json answer = std::move(queue->front());
  queue->pop_front();
  return answer;
}

void clear_dialog_answers(DialogAnswers& answers) {
  answers.open.clear();
  answers.save.clear();
}

}  // namespace vpos::shell
