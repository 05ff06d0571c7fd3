#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/base/download_failure.h"
#include "app/base/subscription_metadata.h"
#include "app/importing/import_parser.h"
#include "app/ui/home_presenter.h"

namespace pyxol {

class ProfileRepository;
class SubscriptionImportService;

// The Russian texts of an import that found nothing to save, shared by the import dialog.
namespace importText {
QString noServers();
QString deadline();
QString download();
QString parse();
}  // namespace importText

// What a check of the import input found.
struct ImportCheck {
    ImportPreview preview;
    std::optional<QString> address;  // the HTTPS address the preview came from
    SubscriptionMetadata metadata;   // of the fetched response; empty otherwise
    QString subscriptionName;        // the fetched title, else the address's host
    std::int64_t expectedVersion = 0;
};

struct ImportOutcome {
    bool saved = false;
    int added = 0;
    int rejected = 0;
    std::optional<std::string> subscriptionId;
    // When nothing was saved: a stable code ("no_servers", "partial_consent_required",
    // "deadline", "download_failed", "parse_failed", "stale_version", "save_failed", or a
    // download failure's own code) and the Russian text the import dialog shows for it.
    std::string code;
    QString message;
};

// The import dialog's check and save without the dialog: an HTTPS address is a subscription,
// downloaded, parsed and committed by the subscription import service; any other text is parsed
// as it is and its servers committed to the profile repository, in one vault frame. The screens'
// dialog and the command line both use it.
class ImportFlow {
public:
    ImportFlow(ProfileRepository& profiles, SubscriptionImportService& imports);

    // Fails with DownloadFailure or ParseTaskException.
    QCoro::Task<ImportCheck> check(std::string text, InputKind kind,
                                   FetchCancellation cancellation = {});
    // Only for a check with at least one candidate, and with consent when entries were
    // rejected. Fails with StateError (a stale version among them) or a vault error.
    ImportOutcome save(const ImportCheck& check, bool partialConsent);

    // Check and save; a payload with rejected entries asks `consent` first.
    using Consent = std::function<QCoro::Task<bool>(PartialConsentRequest)>;
    QCoro::Task<ImportOutcome> run(std::string text, InputKind kind, Consent consent);

private:
    ProfileRepository& _profiles;
    SubscriptionImportService& _imports;
};

}  // namespace pyxol
