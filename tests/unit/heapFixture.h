// A fresh boot object memory for each test, verified when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "bootMemory.h"
#include "mman/mmVerify.h"

inline std::string heapProblems() {
  const char *problem = verifyHeap();
  return problem ? problem : "";
}

class HeapTest : public testing::Test {
 protected:
  virtual SpaceSizes sizes() { return SpaceSizes(); }
  void SetUp() override {
    ASSERT_TRUE(bootObjectMemory(sizes()));
    ASSERT_EQ(heapProblems(), "");
  }
  void TearDown() override {
    EXPECT_EQ(heapProblems(), "");
    releaseBootMemory();
  }
};
