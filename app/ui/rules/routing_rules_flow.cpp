/*
 * Reads, checks and describes the user's routing rules against the servers' stored documents.
 * Saving compiles the new rules with each profile's document on a worker thread and writes the
 * setting only after all of them pass. The summary and the outline both branch on whether a
 * connection is running: a running one is described by what its status reports, otherwise the
 * selected profile and the stored rules are used. Digests of the rules link the two sides, since
 * they show whether the saved rules are the ones in effect.
 */
#include "app/ui/rules/routing_rules_flow.h"

#include <QtConcurrent/QtConcurrentRun>

#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorofuture.h>

#include "app/base/errors.h"
#include "app/base/subscription_metadata.h"
#include "app/l10n/translation.h"
#include "app/services/applied_policy.h"
#include "app/services/policy_compile_failure.h"
#include "app/services/policy_compiler.h"
#include "app/ui/app_resources.h"
#include "app/ui/home_controller.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;

// Compiles every document with the rules; the first failure's code, or none. Runs on a worker
// with its own copies.
std::optional<std::string> compileAll(const std::vector<std::string>& documents,
                                      const Json& rules) {
    // The compiled policy is thrown away; what matters is whether compile() throws. The loop stops
    // at the first failure, so later documents are not tried.
    for (const std::string& document : documents) {
        try {
            (void)PolicyCompiler::compile(document, rules);
        } catch (const PolicyCompileFailure& failure) {
            return failure.code();
        } catch (...) {
            // Anything that is not a PolicyCompileFailure, such as a JSON parse error, is put down
            // to the document, so the caller always gets a code instead of an exception.
            return std::string("invalid_provider_document");
        }
    }
    return std::nullopt;
}

// The first eight characters are for display only; digests are compared in full. No digest gives
// an empty string.
QString shortDigest(const std::optional<QString>& digest) {
    return digest ? digest->left(8) : QString();
}

}  // namespace

RoutingRulesFlow::RoutingRulesFlow(AppResources& resources, HomeController& controller)
    : _resources(resources), _controller(controller) {}

// Elements that are not objects are dropped, so a stored [{…}, 5, {…}] gives two rules. The
// digests and the outline below are computed from this filtered list, and a setting that is
// missing or not an array counts as [].
Json RoutingRulesFlow::storedRules() {
    Json out = Json::array();
    const auto stored = _resources.profiles().getSetting("userRules");
    if (!stored || !stored->is_array())
        return out;
    for (const Json& rule : *stored) {
        if (rule.is_object())
            out.push_back(rule);
    }
    return out;
}

QCoro::Task<bool> RoutingRulesFlow::saveRules(Json rules) {
    // The flag is shared with the operation's body, which has no return value of its own. It is
    // set after the write has been awaited, so an exception anywhere before that leaves it false
    // and the caller gets false.
    auto saved = std::make_shared<bool>(false);
    AppResources* resources = &_resources;
    auto body = [resources, rules = std::move(rules), saved]() -> QCoro::Task<void> {
        // The check sits inside the body, so a wrong shape fails the operation the same way as a
        // compile failure does.
        if (!rules.is_array())
            throw ArgumentError("Invalid user rules");
        ProfileRepository& profiles = resources->profiles();
        const ProfileSnapshot snapshot = profiles.snapshot();
        std::vector<std::string> documents;
        documents.reserve(snapshot.profiles().size());
        // All profiles are read, not just the selected one, because the same rules apply to
        // whichever server is chosen later.
        for (const ProfileRecord& profile : snapshot.profiles())
            documents.push_back(profiles.readRevision(profile.revisionId()));
        // The worker owns its data: the documents are moved in, while the rules are copied because
        // they are still needed for the write below.
        auto compiling = QtConcurrent::run(
            [documents = std::move(documents), rules] { return compileAll(documents, rules); });
        const std::optional<std::string> failure = co_await std::move(compiling);
        if (failure)
            throw PolicyCompileFailure(*failure);
        // This must stay after the failure check: the setting is replaced only once the rules have
        // compiled with each document, so a refused save leaves the previous rules in place.
        auto storing = profiles.setSettingAsync("userRules", rules);
        co_await std::move(storing);
        *saved = true;
    };
    auto operation = _controller._operation(std::move(body));
    co_await std::move(operation);
    co_return *saved;
}

// A record counts when its metadata has routing and that routing is enabled: of three
// subscriptions, two with routing and one of those switched off, the result is 1.
int RoutingRulesFlow::activeRoutingProfiles() {
    int count = 0;
    for (const SubscriptionRecord& record : _resources.subscriptions().records()) {
        const SubscriptionMetadata metadata(record.metadata);
        if (metadata.routing() && metadata.routingEnabled())
            ++count;
    }
    return count;
}

QString RoutingRulesFlow::routingSummary(const QObject* context) {
    const auto& status = _controller.status();
    const bool connected = status && status->running();
    ProfileRepository& profiles = _resources.profiles();
    std::string revisionId;
    if (connected) {
        // The status names the revision that is running; original() turns its id into the one
        // whose document is read below. The provider's rules are therefore counted in that
        // document.
        revisionId = AppliedPolicy::original(status->revisionId()).toStdString();
    } else {
        const ProfileSnapshot snapshot = profiles.snapshot();
        const ProfileRecord* selected =
            snapshot.selected ? snapshot.find(*snapshot.selected) : nullptr;
        if (selected)
            revisionId = selected->revisionId();
    }
    // Empty covers both no selection and a selected id that the snapshot no longer contains.
    if (revisionId.empty())
        return tr(context, QStringLiteral("Сервер не выбран"));

    // A document that cannot be read or parsed, or that has no outbounds, throws somewhere in this
    // block and ends in the general text of the handler, so the card still gets a line.
    try {
        const Json document = Json::parse(profiles.readRevision(revisionId));
        const Json& outbounds = document.at("outbounds");
        // Direct traffic is recognised by protocol, not by tag name: a "freedom" outbound may
        // carry any tag, so the tags are collected first and the rules matched against them.
        std::vector<std::string> directTags;
        for (const Json& outbound : outbounds) {
            if (outbound.value("protocol", std::string()) == "freedom" &&
                outbound.contains("tag") && outbound["tag"].is_string()) {
                directTags.push_back(outbound["tag"].get<std::string>());
            }
        }
        Json providerRules = Json::array();
        if (const auto routing = document.find("routing"); routing != document.end()) {
            if (const auto rules = routing->find("rules"); rules != routing->end())
                providerRules = *rules;
        }
        // With a freedom outbound tagged "direct" and three rules aimed at "direct", "proxy" and
        // "direct", the summary shows 3 provider rules and 2 explicit direct ones. A rule without
        // a string outboundTag still counts in the total.
        int explicitDirect = 0;
        for (const Json& rule : providerRules) {
            const auto tag = rule.find("outboundTag");
            if (tag != rule.end() && tag->is_string() &&
                std::find(directTags.begin(), directTags.end(), tag->get<std::string>()) !=
                    directTags.end()) {
                ++explicitDirect;
            }
        }
        // The first outbound takes the traffic that no rule matches, so its protocol decides the
        // default shown. An empty list makes at(0) throw.
        const std::string protocol = outbounds.at(0).at("protocol").get<std::string>();
        QString fallback = QStringLiteral("через сервер");
        if (protocol == "freedom")
            fallback = QStringLiteral("прямое соединение");
        else if (protocol == "blackhole")
            fallback = QStringLiteral("блокировка");

        QString state;
        if (!connected) {
            state =
                tr(context, QStringLiteral("Сохранённые правила будут применены при подключении."));
        } else {
            // Three cases: the connection reports no digest, so nothing can be compared; the
            // digests are equal, so the saved rules are in effect; or they differ, and the saved
            // rules wait for a reconnect.
            const auto applied = status->userPolicyDigest();
            const QString saved = AppliedPolicy::digest(storedRules());
            if (!applied) {
                state =
                    tr(context, QStringLiteral("Версия пользовательских правил текущего "
                                               "подключения неизвестна; переподключите сервер."));
            } else if (*applied == saved) {
                state = tr(context, QStringLiteral("Пользовательские правила применены: {0}."),
                           {shortDigest(applied)});
            } else {
                state = tr(context,
                           QStringLiteral("Применённые правила: {0}; сохранённые: {1}. Изменения "
                                          "ожидают переподключения."),
                           {shortDigest(applied), saved.left(8)});
            }
        }
        return tr(context,
                  QStringLiteral("{0}. По умолчанию: {1}. Правил провайдера: {2}, явных Direct: "
                                 "{3}. {4} Ваши правила применяются раньше правил провайдера."),
                  {tr(context, connected ? QStringLiteral("Действующее подключение")
                                         : QStringLiteral("Выбранный сервер")),
                   tr(context, fallback), int(providerRules.size()), explicitDirect, state});
    } catch (...) {
        return tr(context, QStringLiteral("Маршрутизация будет проверена перед подключением."));
    }
}

AppliedRulesOutline RoutingRulesFlow::outline(const QObject* context) {
    AppliedRulesOutline result;
    const auto& status = _controller.status();
    const bool running = status && status->running();
    result.title = tr(context, running ? QStringLiteral("Применённые правила")
                                       : QStringLiteral("Сохранённые правила"));
    const Json stored = storedRules();
    // While running, this is the digest the connection reports, which may be absent and is then
    // shown as unknown; otherwise it is computed from the stored rules.
    const std::optional<QString> digest =
        running ? status->userPolicyDigest()
                : std::optional<QString>(AppliedPolicy::digest(stored));
    result.version = tr(
        context,
        QStringLiteral("Версия: {0}. Безопасность → пользователь → провайдер → исходный default. "
                       "Это порядок правил, не результат проверки отдельного пакета."),
        {digest ? digest->left(8) : tr(context, QStringLiteral("неизвестна"))});

    // Unset means that no list is known, while an empty array means a known list without explicit
    // rules. The two lead to different texts below.
    std::optional<Json> entries;
    try {
        if (running) {
            // For a running connection the list comes from the saved history, keyed by the
            // status's own revision id without original(). Rebuilding it from the stored rules
            // could show edits that the connection has not taken yet.
            const Json history = _resources.store().readMetadataField("userPolicyHistory");
            const std::string key = status->revisionId().toStdString();
            if (history.is_object() && history.contains(key) && history[key].is_array())
                entries = history[key];
        } else {
            ProfileRepository& profiles = _resources.profiles();
            const ProfileSnapshot snapshot = profiles.snapshot();
            const ProfileRecord* selected =
                snapshot.selected ? snapshot.find(*snapshot.selected) : nullptr;
            // Without a connection the outline is worked out afresh from the selected profile's
            // document and the stored rules; with no profile selected, entries stays unset.
            if (selected)
                entries =
                    AppliedPolicy::outline(profiles.readRevision(selected->revisionId()), stored);
        }
    } catch (...) {
        // A failure on either path is treated like a missing list, so the dialog opens with an
        // explanation instead of an error.
        entries.reset();
    }
    if (!entries) {
        result.emptyText =
            tr(context, QStringLiteral("История этого подключения недоступна. "
                                       "Переподключение создаст проверенную ревизию."));
        return result;
    }
    // There is no return here: the loop adds nothing and entries is set to an empty list, which
    // keeps this case apart from the unknown one.
    if (entries->empty()) {
        result.emptyText =
            tr(context, QStringLiteral("Явных правил нет; используется исходный default."));
    }
    QStringList lines;
    for (const Json& entry : *entries) {
        if (!entry.is_object())
            continue;
        // Any source other than "user", a missing one included, is labelled as the provider's.
        const bool user = entry.value("source", std::string()) == "user";
        const QString action = QString::fromStdString(entry.value("action", std::string()));
        QString line =
            tr(context, QStringLiteral("{0} · правило {1} · {2}"),
               {tr(context, user ? QStringLiteral("Пользователь") : QStringLiteral("Провайдер")),
                entry.value("order", 0), tr(context, action)});
        const auto conflicts = entry.find("exactProviderConflicts");
        if (conflicts != entry.end() && conflicts->is_array() && !conflicts->empty()) {
            QStringList numbers;
            // dump() turns each JSON number into its text, so [2, 5] is shown as "2, 5". The note
            // is joined to the rule with a line break, so both stay in one entry and one label.
            for (const Json& number : *conflicts)
                numbers << QString::fromStdString(number.dump());
            line += QLatin1Char('\n') +
                    tr(context,
                       QStringLiteral("Точные совпадения с правилами провайдера {0}: раньше "
                                      "применяется пользовательское правило."),
                       {numbers.join(QStringLiteral(", "))});
        }
        lines << line;
    }
    result.entries = lines;
    return result;
}

}  // namespace pyxol
