// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <crypto/routines.h>

#include <gtest/gtest.h>

namespace {

/** Before any test, the hash and cipher routines the node runs; a test that installs others puts
 *  these back with SelectCryptoRoutines. */
class CryptoRoutinesEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { SelectCryptoRoutines(); }
};

[[maybe_unused]] ::testing::Environment* const g_crypto_routines_environment{
    ::testing::AddGlobalTestEnvironment(new CryptoRoutinesEnvironment)};

} // namespace
