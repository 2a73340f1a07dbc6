#include <gtest/gtest.h>

#include "support/sim_fixture.h"

int main(int argc, char** argv) {
    qm::test::recordLoadTimeState();  // before any test changes the library state
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
