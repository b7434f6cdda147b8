/*
 * Words a recorded failure as one line: what could not be done, to which port or file, and the
 * system's reason. Both public functions pass the error number to Reason(), which names a lock
 * held elsewhere in plain words and leaves other errors to the platform layer. An empty string
 * means there is nothing to explain, with one exception: a lost line gets a sentence even without
 * an error number.
 */
#include "cli/failure_text.h"

#ifndef _WIN32
#include <cerrno>
#endif

#include "control/pelmora_ctrl.h"

namespace pelmora::cli {

namespace {

struct COperation {
  const char* name;     // as the file layer records it
  const char* verb;     // as the message says it
  std::int32_t result;  // the result that it explains
};

// Several operations share one result, so the lookup compares both columns: a failed "seek"
// explains RESULT_FILE_READ_FAILED as "cannot read", but never a write result.
constexpr COperation OPERATIONS[] = {
    {"open", "cannot open", RESULT_FILE_OPEN_FAILED},
    {"create", "cannot create", RESULT_FILE_OPEN_FAILED},
    {"rename", "cannot store the file as", RESULT_FILE_OPEN_FAILED},
    {"write", "cannot write", RESULT_FILE_WRITE_FAILED},
    {"truncate", "cannot write", RESULT_FILE_WRITE_FAILED},
    {"flush", "cannot save", RESULT_FILE_WRITE_FAILED},
    {"close", "cannot close", RESULT_FILE_WRITE_FAILED},
    {"read", "cannot read", RESULT_FILE_READ_FAILED},
    {"seek", "cannot read", RESULT_FILE_READ_FAILED},
};

// Another holder's lock (a file or a port in use) reads as the pre-checks say it.
bool MeansInUse(int osError) {
#ifdef _WIN32
  constexpr int SHARING_VIOLATION = 32;  // ERROR_SHARING_VIOLATION
  return osError == SHARING_VIOLATION;
#else
  return osError == EWOULDBLOCK || osError == EBUSY;
#endif
}

std::string Reason(int osError) {
  return MeansInUse(osError) ? "in use by another program" : platform::OsErrorText(osError);
}

}  // namespace

std::string PortFailureText(const CPortFailure& failure, const std::string& device,
                            const std::string& line) {
  switch (failure.step) {
    case EPortFailure::OPEN:
      if (failure.osError == 0) return std::string();
      return "cannot open " + device + ": " + Reason(failure.osError);
    case EPortFailure::SETTINGS:
      if (failure.osError == 0) return std::string();
      return "cannot set " + device + " to " + line + ": " + Reason(failure.osError);
    case EPortFailure::LINE:
      // A line can go away without an error number, so unlike the two steps above this one still
      // has something to report at 0.
      if (failure.osError == 0) return "the line on " + device + " went away (hung up or removed)";
      return "the line on " + device + " went away: " + Reason(failure.osError);
    case EPortFailure::NONE:
      break;
  }
  return std::string();
}

std::string FileFailureText(std::int32_t result, const platform::CFileFailure& failure) {
  if (failure.osError == 0 || failure.path.empty()) return std::string();
  for (const COperation& operation : OPERATIONS) {
    if (failure.operation == operation.name && result == operation.result) {
      return std::string(operation.verb) + " " + failure.path + ": " + Reason(failure.osError);
    }
  }
  return std::string();
}

}  // namespace pelmora::cli
