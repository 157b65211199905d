// The vToN tables: the n-methods of every compiled method and block,
// chained by the identity hash of their compiled code, and the binding of
// n-methods to selectors.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/lookup.h"

// Age byte: the used mark, and the age bits that unlinking clears.
constexpr uint8_t nmAgeUsed = 4;
constexpr uint8_t nmAgeBits = 7;

// The n-method of the method bound to the selector (0: any), moved to the
// head of its chain; binds an unbound one when none is bound. 0 when none.
uint32_t vToNLookup(Oop method, Oop selector, int table);
// Translates and links at the head of the chain; a code up to 4 on failure.
uint32_t translateAndAddNMethod(Oop method, Oop selector, int table);
// Takes every n-method of a block out of its chain (linked or not), so
// that neither lookup nor the translated value primitives find it, and
// frees those that no frame runs in. Answers how many were taken out.
uint32_t dropBlockNMethodsOf(Oop block);
// Unlinks every n-method of a method (table 4); answers how many.
uint32_t unlinkNMethodsOf(Oop method);
// Unlinks every n-method of table 4 bound to the selector; answers how many.
uint32_t unlinkNMethodsBoundTo(Oop selector);
// The address of the bucket for a key hash.
uint32_t *vToNBucket(int table, uint32_t hash);
// Moves an n-method to the end of its chain; answers its former successor.
uint32_t moveToChainEnd(uint32_t nm);
// The table an n-method is chained in.
int vToNTableOfNMethod(uint32_t nm);
