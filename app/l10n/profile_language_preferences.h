#pragma once

#include "app/l10n/app_language_controller.h"

namespace pyxol {

class ProfileRepository;

// The "language" preference as the profile repository keeps it.
class ProfileLanguagePreferences : public LanguagePreferenceStore {
public:
    explicit ProfileLanguagePreferences(ProfileRepository& repository);

    std::optional<QString> languagePreference() const override;
    void setLanguagePreference(const QString& value) override;

private:
    ProfileRepository& _repository;
};

}  // namespace pyxol
