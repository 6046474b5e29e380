/*
 * Gives each test its own service, vault and marker, with a gateway built on them. SetUp checks
 * the service and folder before it builds the gateway. A test can then sign in through signedIn
 * and read what the vault holds through stored and storedText.
 */
#pragma once
// A service gateway wired to the loopback service, a memory vault and a
// marker file in a temporary folder.

#include "account/account_gateway.h"

#include "account_test_support.h"
#include "local_service.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace thxtest {

class GatewayTest : public ::testing::Test {
protected:
    static constexpr const char* kEmail = "diver@example.org";
    static constexpr const char* kPassword = "correct horse battery";

    void SetUp() override {
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(folder.isValid());
        gateway = makeGateway();
    }

    // Each gateway made here gets the same vault and marker, so a second one starts from the state
    // the first left.
    std::unique_ptr<thalassix::NativeAccountGateway> makeGateway(
        thalassix::TransportTimeouts timeouts = thalassix::kJsonTimeouts) {
        thalassix::ServiceEndpoint endpoint{service.baseUrl()};
        endpoint.json = timeouts;
        endpoint.binary = timeouts;
        return std::make_unique<thalassix::NativeAccountGateway>(
            thalassix::NativeAccountGateway::Parts{vault, marker, endpoint, {}});
    }

    QString supportFolder() const { return folder.path() + QStringLiteral("/support/Thalassix"); }

    // Signs the standard account in and gives its id.
    QString signedIn() {
        const QString id = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
        runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        // Clears what the sign-in sent, so a test can look at its own requests alone.
        service.clearRequests();
        return id;
    }

    thalassix::Json stored() const {
        return vault->stored() ? thalassix::parseJson(vault->stored()->toStdString()) : thalassix::Json();
    }
    QString storedText(const char* key) const {
        // An empty vault gives a null record, hence an empty string; the key is checked first
        // because operator[] on a const record requires it to exist.
        const auto record = stored();
        return record.is_object() && record.contains(key) ? QString::fromStdString(record[key].get<std::string>())
                                                          : QString();
    }

    thxservice::LocalService service;
    // Declared before the marker, whose callback reads this path through the fixture, so it is
    // destroyed after it.
    QTemporaryDir folder;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<thalassix::FileLogoutMarker> marker =
        std::make_shared<thalassix::FileLogoutMarker>(QStringLiteral("windows"), [this] { return supportFolder(); });
    std::unique_ptr<thalassix::NativeAccountGateway> gateway;
};

}  // namespace thxtest
