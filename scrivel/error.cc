#include "scrivel/error.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#if __has_include(<backtrace.h>) && !defined(SCRIVEL_NO_BACKTRACE)
#include <backtrace.h>
#define SCRIVEL_HAVE_BACKTRACE 1
#endif

#include "scrivel/appender.h"
#include "scrivel/mutex.h"

namespace scrivel {

namespace {
const std::string& Empty() {
  static const std::string* s = new std::string();
  return *s;
}
const std::vector<std::string>& NoTrace() {
  static const std::vector<std::string>* v = new std::vector<std::string>();
  return *v;
}

std::string JoinTrace(const std::string& message, const std::vector<std::string>& trace) {
  std::string text = message;
  text += "\n\t";
  for (size_t i = 0; i < trace.size(); ++i) {
    if (i) text += "\n\t";
    text += trace[i];
  }
  return text;
}
}  // namespace

Error Error::Plain(std::string text) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = text;
  rep->text = std::move(text);
  rep->typeName = "*errors.errorString";
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Stack(std::string message, std::vector<std::string> trace) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = JoinTrace(message, trace);
  rep->message = std::move(message);
  rep->trace = std::move(trace);
  rep->stack = true;
  rep->typeName = "*scrivel.StackError";
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::Text() const { return rep_ ? rep_->text : Empty(); }
const std::string& Error::Message() const { return rep_ ? rep_->message : Empty(); }
const std::vector<std::string>& Error::Stacktrace() const { return rep_ ? rep_->trace : NoTrace(); }
bool Error::IsStack() const { return rep_ && rep_->stack; }
std::string Error::TypeName() const { return rep_ ? rep_->typeName : "<nil>"; }

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string typeName) const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->detail = std::move(detail);
  rep->typeName = std::move(typeName);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

#ifdef SCRIVEL_HAVE_BACKTRACE
namespace {

struct Frame {
  std::string file;
  int line;
};

int Collect(void* data, uintptr_t, const char* filename, int lineno, const char*) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  if (filename == nullptr) return 1;  // position unknown: the trace ends here
  frames->push_back({filename, lineno});
  return frames->size() > 256 ? 1 : 0;
}

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}
}  // namespace
#endif

std::vector<std::string> CaptureStacktrace(const std::source_location& creator) {
  std::vector<std::string> lines;
  auto line = [](std::string_view file, long ln) {
    return Sprintf("at %s:%d", stripDirectories(file, 2), ln);
  };
#ifdef SCRIVEL_HAVE_BACKTRACE
  std::vector<Frame> frames;
  {
    // One lookup at a time. The unwinder reads the program's debug
    // information lazily, on the first lookup that needs each part, and
    // publishes it to the other threads by atomic operations that the
    // thread checker cannot see (the library is not instrumented): under
    // this lock every thread sees what the lookups before it wrote. Stack
    // errors are made on failures only, so the lock costs nothing that
    // matters.
    static Mutex lookupMu;
    MutexLock l(lookupMu);
    if (backtrace_state* st = State()) backtrace_full(st, 0, Collect, IgnoreError, &frames);
  }
  std::string_view cfile = creator.file_name();
  // The creator's own frame: exactly its position if the unwinder saw it,
  // else the first frame in the creator's file (inlining may shift lines).
  size_t start = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].file == cfile && frames[i].line == static_cast<int>(creator.line())) {
      start = i;
      break;
    }
  }
  if (start == frames.size()) {
    lines.push_back(line(cfile, creator.line()));
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].file == cfile) {
        start = i + 1;
        break;
      }
    }
    if (start == frames.size()) {
      // Skip this library's own frames; what follows is the creator's caller.
      start = 0;
      while (start < frames.size() && frames[start].file.find("scrivel/error.") != std::string::npos) ++start;
      if (start < frames.size()) ++start;
    }
  }
  for (size_t i = start; i < frames.size(); ++i) lines.push_back(line(frames[i].file, frames[i].line));
#else
  lines.push_back(line(creator.file_name(), creator.line()));
#endif
  return lines;
}

void Fatal(const std::string& message) {
  std::string text = message + "\n";
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
  std::abort();
}

}  // namespace scrivel
