/*
 * Turns text into saved servers in two steps, a check and a save. check() has the import service
 * download an HTTPS address or parses other text itself, and returns an ImportCheck that carries a
 * repository version. save() commits against that version, so a check can go stale between the two
 * calls. run() chains both and asks for consent in between when entries were rejected. Refusals
 * and caught failures come back as an ImportOutcome with a code, while check() lets its exceptions
 * through to the caller.
 */
#include "app/ui/import_flow.h"

#include <QUrl>

#include "app/base/errors.h"
#include "app/data/profile_repository.h"
#include "app/importing/parse_task.h"
#include "app/services/subscription_import_service.h"

namespace pyxol {

QString importText::noServers() {
    return QStringLiteral("В ответе нет серверов. Проверьте ссылку или обратитесь к провайдеру.");
}

QString importText::deadline() {
    return QStringLiteral("Сервер не ответил вовремя. Попробуйте ещё раз.");
}

QString importText::download() {
    return QStringLiteral(
        "Не удалось загрузить подписку. Проверьте ссылку и подключение к интернету.");
}

QString importText::parse() {
    return QStringLiteral(
        "Не удалось прочитать серверы. Проверьте ссылку или выберите файл конфигурации.");
}

namespace {

const QString staleText =
    QStringLiteral("Не удалось сохранить. Данные могли измениться: повторите проверку.");
const QString saveText = QStringLiteral(
    "Не удалось сохранить подписку. Проверьте доступ к хранилищу и повторите попытку.");

// `saved` and both counts keep their defaults, false and zero; a caller that knows how many
// entries were rejected fills that in afterwards.
ImportOutcome refused(std::string code, QString message) {
    ImportOutcome outcome;
    outcome.code = std::move(code);
    outcome.message = std::move(message);
    return outcome;
}

}  // namespace

ImportFlow::ImportFlow(ProfileRepository& profiles, SubscriptionImportService& imports)
    : _profiles(profiles), _imports(imports) {}

QCoro::Task<ImportCheck> ImportFlow::check(std::string text, InputKind kind,
                                           FetchCancellation cancellation) {
    ImportCheck result;
    result.expectedVersion = _profiles.snapshot().version;
    // The trimmed copy serves the address test and the download. The parser gets the text as it
    // came, outer whitespace included.
    const QString trimmed = QString::fromStdString(text).trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    std::string payload = std::move(text);
    if (url.isValid() && url.scheme() == QStringLiteral("https") && !trimmed.contains(' ') &&
        !trimmed.contains('\n')) {
        auto checking = _imports.check(trimmed, cancellation);
        CheckedSubscription checked = co_await std::move(checking);
        result.preview = std::move(checked.preview);
        result.metadata = std::move(checked.metadata);
        result.address = QString::fromStdString(checked.url);
        result.subscriptionName = QString::fromStdString(checked.title);
    } else {
        // A local of the coroutine, so the task object stays alive while the parse is awaited.
        ParseTask task(std::move(payload), kind);
        auto parse = task.result();
        result.preview = co_await std::move(parse);
    }
    // save() commits against the version read here, once the download or parse has ended; the
    // repository may have moved on while the coroutine was suspended.
    result.expectedVersion = _profiles.snapshot().version;
    co_return result;
}

// With 5 candidates and 2 issues, this refuses without consent; with consent it commits and
// reports added 5, rejected 2. `check` is not modified, so the same one can be passed again after
// a refusal.
ImportOutcome ImportFlow::save(const ImportCheck& check, bool partialConsent) {
    const auto& candidates = check.preview.candidates();
    const int rejected = static_cast<int>(check.preview.issues().size());
    if (candidates.empty())
        return refused("no_servers", importText::noServers());
    if (rejected > 0 && !partialConsent) {
        return refused("partial_consent_required", QString());
    }
    ImportOutcome outcome;
    try {
        if (check.address) {
            CheckedSubscription checked;
            checked.url = check.address->toStdString();
            checked.metadata = check.metadata;
            checked.preview = check.preview;
            checked.title = check.subscriptionName.toStdString();
            // Consent is passed on only when something was rejected: a ticked consent on a fully
            // readable import still commits as a complete one.
            const SubscriptionRecord record = _imports.commitImport(check.expectedVersion, checked,
                                                                    partialConsent && rejected > 0);
            outcome.subscriptionId = record.id;
        } else {
            std::vector<ProfileDraft> drafts;
            drafts.reserve(candidates.size());
            for (const auto& candidate : candidates) {
                ProfileDraft draft;
                draft.title = candidate.displayName();
                draft.document = candidate.document();
                draft.identity = candidate.identityDigest();
                draft.isFullJson = !candidate.fromLink();
                drafts.push_back(std::move(draft));
            }
            _profiles.commit(drafts, check.expectedVersion, partialConsent && rejected > 0,
                             rejected);
        }
    } catch (const StateError& error) {
        // Staleness is recognised by the exception's exact wording. If that text changes where it
        // is thrown, the user gets the general storage message instead of the advice to check
        // again.
        if (std::string(error.what()) == "Stale repository version")
            return refused("stale_version", staleText);
        return refused("save_failed", saveText);
    } catch (const std::exception&) {
        return refused("save_failed", saveText);
    }
    outcome.saved = true;
    outcome.added = static_cast<int>(candidates.size());
    outcome.rejected = rejected;
    return outcome;
}

QCoro::Task<ImportOutcome> ImportFlow::run(std::string text, InputKind kind, Consent consent) {
    ImportCheck checked;
    try {
        auto checking = check(std::move(text), kind);
        checked = co_await std::move(checking);
    } catch (const DownloadFailure& failure) {
        // The failure's own code is kept for the caller, but every code except "deadline" shows
        // the same general download text.
        co_return refused(failure.code(), failure.code() == "deadline" ? importText::deadline()
                                                                       : importText::download());
    } catch (...) {
        co_return refused("parse_failed", importText::parse());
    }
    // Tested before consent, so nobody is asked to agree to adding zero servers. Unlike the same
    // refusal in save(), this one reports the count: 3 unreadable entries give rejected 3.
    if (checked.preview.candidates().empty()) {
        ImportOutcome outcome = refused("no_servers", importText::noServers());
        outcome.rejected = static_cast<int>(checked.preview.issues().size());
        co_return outcome;
    }
    bool agreed = false;
    if (!checked.preview.issues().empty()) {
        PartialConsentRequest request;
        request.acceptedCount = static_cast<int>(checked.preview.candidates().size());
        request.rejectedCount = static_cast<int>(checked.preview.issues().size());
        request.issues = checked.preview.issues();
        // Without a callback `agreed` stays false, so a partly readable payload is refused rather
        // than saved in part.
        if (consent) {
            auto asking = consent(std::move(request));
            agreed = co_await std::move(asking);
        }
        if (!agreed) {
            ImportOutcome outcome = refused("partial_consent_required", QString());
            outcome.rejected = static_cast<int>(checked.preview.issues().size());
            co_return outcome;
        }
    }
    co_return save(checked, agreed);
}

}  // namespace pyxol
