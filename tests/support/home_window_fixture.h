#pragma once

// The real home screen in a test: a vault in a temporary folder (in-memory key), the
// application's resources over it without a host, and the home screen in a root window that
// carries the language and appearance scopes. Widget tests derive from it.

#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/appearance/appearance_controller.h"
#include "app/data/vault_key_store.h"
#include "app/l10n/app_language_controller.h"
#include "app/services/diagnostics_service.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "tests/support/test_support.h"

namespace pyxol::test {

class HomeWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLanguageScope::attach(&root, &language);
        AppAppearanceScope::attach(&root, &appearance);
        language.select("ru");
        open();
    }
    void TearDown() override {
        delete home;
        home = nullptr;
        resources.reset();
    }

    // Opens the vault in the test's folder and the resources over it.
    void open() {
        using namespace std::chrono_literals;
        std::unique_ptr<EncryptedSecretStore> store;
        ASSERT_TRUE(
            runWithin(EncryptedSecretStore::open(temp.path() + "/vault", keys), 10s, &store));
        auto profiles = std::make_unique<ProfileRepository>(*store);
        auto subscriptions = std::make_unique<SubscriptionRepository>(*store, *profiles);
        resources = std::make_unique<AppResources>(
            std::move(store), std::move(profiles), std::move(subscriptions),
            std::make_unique<DiagnosticsService>(temp.path() + "/diagnostics"),
            std::make_unique<NativeGateway>());
    }

    // Shows the home screen `width` wide; the tests read Russian texts.
    void showHome(int width = 1280,
                  ApplicationHomeOptions options = ApplicationHome::defaultOptions()) {
        using namespace std::chrono_literals;
        home = new ApplicationHome(*resources, &root, std::move(options));
        root.resize(width, 800);
        home->resize(width, 800);
        root.show();
        // The stored language binds after the first frame.
        spinFor(50ms);
        language.select("ru");
    }

    // Closes the home screen and the vault and opens both again.
    void restart() {
        delete home;
        home = nullptr;
        resources.reset();
        open();
        showHome();
    }

    QTemporaryDir temp;
    std::shared_ptr<InMemoryVaultKeyStore> keys = std::make_shared<InMemoryVaultKeyStore>();
    std::unique_ptr<AppResources> resources;
    QWidget root;
    AppLanguageController language;
    AppearanceController appearance;
    ApplicationHome* home = nullptr;
};

}  // namespace pyxol::test
