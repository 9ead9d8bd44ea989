// The message of the fatal stop a call ends in, or nothing when it returns.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "cpu/fake_processor.h"

namespace boot::test {

template <class Call>
std::optional<std::string> fatal_stop_message(Call &&call) {
  try {
    std::forward<Call>(call)();
  } catch (const host::fatal_stop &stop) {
    return stop.message;
  }
  return std::nullopt;
}

}  // namespace boot::test
