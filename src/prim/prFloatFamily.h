// What the Float and the Double primitives share: the operations behind
// their arithmetic, comparison and elementary-function primitives, and the
// table of the primitives both classes have. prFloat.cpp and prDouble.cpp
// each define the primitive functions the table names over their own value
// type (`Value`), and register the table with their column of numbers.
#pragma once
#include <cmath>

namespace fp {

inline double sum(double a, double b) { return a + b; }
inline double difference(double a, double b) { return a - b; }
inline double product(double a, double b) { return a * b; }
inline double quotient(double a, double b) { return a / b; }

// A NaN makes every comparison false except not-equal.
inline bool lessThan(double a, double b) { return a < b; }
inline bool greaterThan(double a, double b) { return a > b; }
inline bool atMost(double a, double b) { return a <= b; }
inline bool atLeast(double a, double b) { return a >= b; }
inline bool equal(double a, double b) { return a == b; }
inline bool notEqual(double a, double b) { return a != b; }

// The C library's function of the value's own precision (sinf for a float).
template <class T> T sine(T v) { return std::sin(v); }
template <class T> T cosine(T v) { return std::cos(v); }
template <class T> T tangent(T v) { return std::tan(v); }
template <class T> T arcSine(T v) { return std::asin(v); }
template <class T> T arcCosine(T v) { return std::acos(v); }
template <class T> T arcTangent(T v) { return std::atan(v); }
template <class T> T squareRoot(T v) { return std::sqrt(v); }
template <class T> T naturalLog(T v) { return std::log(v); }
template <class T> T exponential(T v) { return std::exp(v); }

}  // namespace fp

// The primitives both classes have: the Float primitive's number, the
// Double primitive's, the function and its argument count. Each file's
// `ofReceiver` tests the receiver's class before the body touches it;
// primOfSmallInteger tests for its SmallInteger itself.
#define QM_FLOAT_FAMILY_PRIMITIVES(X)                             \
  X(40, 589, primOfSmallInteger, 0)                               \
  X(41, 561, ofReceiver<primArithmetic<fp::sum>>, 1)              \
  X(42, 562, ofReceiver<primArithmetic<fp::difference>>, 1)       \
  X(43, 563, ofReceiver<primCompare<fp::lessThan>>, 1)            \
  X(44, 564, ofReceiver<primCompare<fp::greaterThan>>, 1)         \
  X(45, 565, ofReceiver<primCompare<fp::atMost>>, 1)              \
  X(46, 566, ofReceiver<primCompare<fp::atLeast>>, 1)             \
  X(47, 567, ofReceiver<primCompare<fp::equal>>, 1)               \
  X(48, 568, ofReceiver<primCompare<fp::notEqual>>, 1)            \
  X(49, 569, ofReceiver<primArithmetic<fp::product>>, 1)          \
  X(50, 570, ofReceiver<primArithmetic<fp::quotient>>, 1)         \
  X(51, 571, ofReceiver<primTruncated>, 0)                        \
  X(52, 572, ofReceiver<primFractionPart>, 0)                     \
  X(53, 573, ofReceiver<primExponent>, 0)                         \
  X(54, 574, ofReceiver<primTimesTwoPower>, 1)                    \
  X(590, 575, ofReceiver<primRounded>, 0)                         \
  X(600, 576, ofReceiver<primElementary<fp::sine<Value>>>, 0)     \
  X(591, 577, ofReceiver<primElementary<fp::cosine<Value>>>, 0)   \
  X(601, 578, ofReceiver<primElementary<fp::tangent<Value>>>, 0)  \
  X(592, 579, ofReceiver<primElementary<fp::arcSine<Value>>>, 0)  \
  X(593, 580, ofReceiver<primElementary<fp::arcCosine<Value>>>, 0)\
  X(602, 581, ofReceiver<primElementary<fp::arcTangent<Value>>>, 0)\
  X(603, 582, ofReceiver<primElementary<fp::squareRoot<Value>>>, 0)\
  X(604, 583, ofReceiver<primElementary<fp::naturalLog<Value>>>, 0)\
  X(605, 584, ofReceiver<primElementary<fp::exponential<Value>>>, 0)\
  X(606, 585, ofReceiver<primRaisedTo>, 1)                        \
  X(609, 587, ofReceiver<primFloorLog10>, 0)
