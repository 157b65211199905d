// Float (IEEE binary32) primitives and the helpers that the Double
// primitives share with them.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
void initFloatPrims(void);
// For the bits of a binary32 value: the exponent field is not 255.
int isFiniteFloat(uint32_t bits);
// The exponent field minus 127.
int floatActualExponent(uint32_t bits);
// 0 for +0 and -0, else floatActualExponent.
int floatSmalltalkExponent(uint32_t bits);
}

// A new immutable Float, Double (or instance of another class with a body of
// that size) holding the bytes of the value; 0 when there is no memory.
Oop newFloatObject(Oop cls, float value);
Oop newDoubleObject(Oop cls, double value);
// Whether an object has the body of a Float (a Double): no pointers and
// exactly 4 (8) bytes. Only such bodies are read as floats.
bool hasFloatBody(Oop o);
bool hasDoubleBody(Oop o);
// A Float (Double) receiver: an instance of the class or of a subclass,
// with the body.
bool isFloatReceiver(Oop o);
bool isDoubleReceiver(Oop o);
float floatValueOf(Oop floatObject);
double doubleValueOf(Oop doubleObject);
uint32_t floatBitsOf(float value);
// The exponent field of a binary64 value minus 1023.
int doubleActualExponentOf(double value);
