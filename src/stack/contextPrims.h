// The context primitives 524, 525, 527, 528, 800-804 and 806-809.
#pragma once

extern "C" {
void initContextPrimitives(void);
}
