// A parameterised test's name from its case's `name` text: letters and
// digits kept, everything else an underscore.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace boot::test {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

}  // namespace boot::test
