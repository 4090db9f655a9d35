// The host's own code against a real pseudo-terminal, in real time: what the
// link sets on the device shows on the slave side, and the bytes pass
// through the kernel's terminal layer as they would to an adapter.
#pragma once

#include "harness.h"
#include "pty.h"

#include "platform/clock.h"

class PtyHostTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        clock_use_virtual(false);
        ASSERT_TRUE(pty.ok());
    }
    Pty pty;
};
