#pragma once

namespace pyxol {

// The application's one HTTP client for subscriptions, with its default limits.
class SubscriptionFetcher {
public:
    SubscriptionFetcher() = default;
    SubscriptionFetcher(const SubscriptionFetcher&) = delete;
    SubscriptionFetcher& operator=(const SubscriptionFetcher&) = delete;
};

}  // namespace pyxol
