// Tests: no read errors and no allocation failures to come.
#pragma once

void files_reset();
