#include "secure_store/operating_system_vault.h"
#include "secure_store/session_vault.h"

#include "test_support.h"

#include <QUuid>
#include <gtest/gtest.h>

namespace {

// Runs against the machine's keyring when there is one, else against the memory fallback.
TEST(OperatingSystemVault, ReadWriteDeleteOneEntry) {
    platform::OperatingSystemVault vault(QStringLiteral("thalassix.test.") +
                                         QUuid::createUuid().toString(QUuid::WithoutBraces));
    EXPECT_FALSE(thxtest::runTask(vault.read(), 30000).has_value());
    thxtest::runTask(vault.write(QStringLiteral("{\"a\":1}")), 30000);
    EXPECT_EQ(thxtest::runTask(vault.read(), 30000), std::optional<QString>(QStringLiteral("{\"a\":1}")));
    thxtest::runTask(vault.write(QStringLiteral("second")), 30000);
    EXPECT_EQ(thxtest::runTask(vault.read(), 30000), std::optional<QString>(QStringLiteral("second")));
    thxtest::runTask(vault.remove(), 30000);
    thxtest::runTask(vault.remove(), 30000);  // a missing entry is no failure
    EXPECT_FALSE(thxtest::runTask(vault.read(), 30000).has_value());
}

TEST(MemoryVault, FailureSwitchesRefuseOnlyTheirAccess) {
    platform::MemoryVault vault;
    thxtest::runTask(vault.write(QStringLiteral("x")));
    vault.failRemovals = true;
    EXPECT_THROW(thxtest::runTask(vault.remove()), platform::VaultError);
    EXPECT_EQ(thxtest::runTask(vault.read()), std::optional<QString>(QStringLiteral("x")));
    // Reading hands out a copy: the stored text stays.
    EXPECT_EQ(vault.stored(), std::optional<QString>(QStringLiteral("x")));
}

}  // namespace
