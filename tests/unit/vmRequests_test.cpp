// Engine requests: raised anywhere, served once each, in their fixed order.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "stack/vmRequests.h"

namespace {

// Swaps the engine's table of request servers for recorders that append their number to a shared
// list, then raises requests and checks which servers ran and in what order. The fixture installs
// the recorders before each test and puts the saved servers back afterwards. Servers run inside
// the handling calls on the test's own thread, so the list needs no lock even where other threads
// raise requests.
std::vector<int> served;
// The number is a template argument because a server takes none, so each table entry needs a
// function of its own.
template <int N>
void record() {
  served.push_back(N);
}

struct Requests : testing::Test {
  RequestServer saved[requestCount];
  void SetUp() override {
    for (int n = 0; n < requestCount; n++) saved[n] = requestServers[n];
    RequestServer recorders[requestCount] = {record<0>, record<1>, record<2>, record<3>, record<4>,
                                            record<5>, record<6>, record<7>, record<8>, record<9>};
    for (int n = 0; n < requestCount; n++) requestServers[n] = recorders[n];
    // Drains requests left pending by earlier code; the recorders must already be in place, or the
    // real servers would run. The list is cleared after this for the same reason.
    handleRequests();
    served.clear();
  }
  void TearDown() override {
    for (int n = 0; n < requestCount; n++) requestServers[n] = saved[n];
  }
};

TEST_F(Requests, ServedOnceInTheFixedOrder) {
  // 6 and 0 are raised twice but appear once in the served list.
  for (int n : {9, 6, 5, 1, 0, 3, 2, 4, 8, 7, 6, 0}) setRequest(n);
  EXPECT_EQ(stackLimit, 0xFFFFFFFFu);
  EXPECT_TRUE(isRequested(6));
  EXPECT_TRUE(anyAsyncRequests());
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{0, 3, 1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(anyReq, anyAck);
  for (int n = 0; n < requestCount; n++) EXPECT_FALSE(isRequested(n));
}

TEST_F(Requests, AsyncServiceLeavesSynchronousRequestsTrapping) {
  setRequest(6);
  setRequest(1);
  handleAsyncRequests();
  EXPECT_EQ(served, (std::vector<int>{1}));
  EXPECT_NE(anyReq, anyAck);  // the next stack check still traps
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{1, 6}));
  EXPECT_EQ(anyReq, anyAck);

  setRequest(2);
  handleAsyncRequests();
  EXPECT_EQ(anyReq, anyAck);  // only asynchronous ones: all acknowledged
}

TEST_F(Requests, RaisedWhileServing) {
  // 9 raised by the scavenge is served in the same call.
  requestServers[6] = [] { served.push_back(6); setRequest(9); };
  setRequest(6);
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{6, 9}));

  // 6 raised by the process switch waits for the next call; the pair is equal.
  served.clear();
  // With the earlier server still in place, serving 6 below would raise 9 again.
  requestServers[6] = record<6>;
  requestServers[9] = [] { served.push_back(9); setRequest(6); };
  setRequest(9);
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{9}));
  EXPECT_TRUE(isRequested(6));
  EXPECT_EQ(anyReq, anyAck);
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{9, 6}));
}

TEST_F(Requests, ClearAndNullServers) {
  setRequest(8);
  clearRequest(8);
  EXPECT_FALSE(isRequested(8));
  requestServers[2] = nullptr;
  // A request with a null server is still acknowledged, without a call.
  setRequest(2);
  handleRequests();
  EXPECT_TRUE(served.empty());
  EXPECT_FALSE(isRequested(2));
}

TEST_F(Requests, RaisedFromOtherThreads) {
  constexpr int perThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      // The 80000 raises use four distinct numbers, 0, 1, 2 and 4, and collapse into four
      // servings.
      for (int i = 0; i < perThread; i++) setRequest(t == 3 ? 4 : t);
    });
  // All raises must be over before handling, or a late one could be served twice or stay pending.
  for (auto &thread : threads) thread.join();
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_FALSE(anyAsyncRequests());
}

void onSignal(int) { setRequest(5); }

TEST_F(Requests, RaisedFromASignalHandler) {
  struct sigaction action = {}, old;
  action.sa_handler = onSignal;
  sigaction(SIGUSR1, &action, &old);
  // Returns only after the handler has run, so the old action can be restored at once.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(isRequested(5));
  EXPECT_EQ(stackLimit, 0xFFFFFFFFu);
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{5}));
}

}  // namespace
