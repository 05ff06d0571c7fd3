/*
 * Produces the sample data and timing figures that benchmark programs feed on. The generators
 * depend only on their arguments, so the same index gives the same text in every run and different
 * indices give distinguishable servers. The timing helpers measure elapsed seconds and turn two
 * totals into counters on the benchmark's state.
 */
#include "bench/bench_support.h"

#include <QByteArray>

#include <cstdio>

#include "pyxol_source_dir.h"

namespace pyxol::bench {

namespace {

std::string base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

}  // namespace

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QString sourceDirectory() {
    // An empty variable counts as unset, and the directory fixed at build time is used.
    const QString overridden = qEnvironmentVariable("PYXOL_SOURCE_DIR");
    return overridden.isEmpty() ? QString::fromUtf8(build::sourceDirectory) : overridden;
}

// Both durations are totals over all iterations, so call this after the loop, with rawSeconds
// above zero. With 10 iterations, 0.1 s for the operation and 0.05 s raw, raw_ms is 5 and
// ratio_to_raw is 2.
void reportAgainstRaw(benchmark::State& state, double operationSeconds, double rawSeconds) {
    state.counters["raw_ms"] = 1000 * rawSeconds / static_cast<double>(state.iterations());
    state.counters["ratio_to_raw"] = operationSeconds / rawSeconds;
}

nlohmann::json serverDocument(int i, int edition) {
    using Json = nlohmann::json;
    // Used in the name, host, path and id. In the id it is padded with zeros to 12 characters, so
    // 42 ends it with 000000000042; an int has at most 11 characters, so the padding length cannot
    // go below zero.
    const std::string n = std::to_string(i);
    Json document = {
        {"remarks", "Server " + n},
        {"log", {{"loglevel", "warning"}}},
        {"dns", {{"servers", {"1.1.1.1", "8.8.8.8"}}}},
        {"outbounds",
         {{{"tag", "proxy"},
           {"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", "node" + n + ".example.net"},
                {"port", 443},
                {"users",
                 {{{"id", "6f1c2a9e-8d1b-4c3e-9a7f-" + std::string(12 - n.size(), '0') + n},
                   {"encryption", "none"}}}}}}}}},
           {"streamSettings",
            {{"network", "ws"},
             {"security", "tls"},
             {"tlsSettings",
              {{"serverName", "node" + n + ".example.net"},
               {"fingerprint", "chrome"},
               {"alpn", {"h2", "http/1.1"}}}},
             {"wsSettings",
              {{"path", "/ws/" + n + "/" + std::to_string(edition)},
               {"headers", {{"Host", "node" + n + ".example.net"}}}}}}}},
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "block"}, {"protocol", "blackhole"}}}},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           {{{"type", "field"}, {"outboundTag", "direct"}, {"ip", {"geoip:private"}}},
            {{"type", "field"}, {"outboundTag", "block"}, {"domain", {"geosite:ads"}}}}}}},
    };
    // Measured before the description is added, which then fills the text up. A document of 1500
    // bytes gets 500 filler characters; from 1900 on it gets a flat 100, which also keeps the
    // unsigned subtraction from wrapping.
    const std::size_t size = document.dump().size();
    document["meta"] = {
        {"serverDescription", std::string(size < 1900 ? 2000 - size : 100, 'd') + " #" + n}};
    return document;
}

// The first group alone makes each id distinct. For 1 the result is
// 00000001-6324-4d53-ad4f-000000001eef, since 7919 is 1eef in hexadecimal. The product must fit an
// int, which holds for i up to 271181.
std::string uuidFor(int i) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-6324-4d53-ad4f-%012x", i, i * 7919);
    return buffer;
}

std::string mixedShareLink(int i) {
    const std::string host = "srv" + std::to_string(i) + ".example.net";
    // Percent-encoded because it becomes the link's fragment; the VMess case carries its name as
    // plain UTF-8 inside the JSON instead.
    const std::string name = "#%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%20" + std::to_string(i);
    // Consecutive indices cycle through the kinds: 7 % 6 is 1, so link 7 is VLESS over WebSocket.
    switch (i % 6) {
        case 0:
            return "vless://" + uuidFor(i) + "@" + host +
                   ":443?type=tcp&security=reality&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
                   "&sni=www.microsoft.com&fp=chrome&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision" +
                   name;
        case 1:
            return "vless://" + uuidFor(i) + "@" + host + ":443?type=ws&security=tls&sni=" + host +
                   "&host=" + host + "&path=%2Fws%3Fed%3D2048" + name;
        case 2: {
            const std::string body =
                R"({"v":"2","ps":"Сервер )" + std::to_string(i) + R"(","add":")" + host +
                R"(","port":"443","id":")" + uuidFor(i) +
                R"(","aid":"0","scy":"auto","net":"grpc","type":"none","host":"","path":"grpc",)"
                R"("tls":"tls","sni":")" +
                host + R"(","alpn":"","fp":"chrome"})";
            // The whole JSON body is encoded, name included, so no fragment follows.
            return "vmess://" + base64(body);
        }
        case 3:
            return "trojan://password" + std::to_string(i) + "@" + host + ":443?sni=" + host + name;
        case 4:
            // Only the method and password are encoded here; host and port stay readable.
            return "ss://" + base64("chacha20-ietf-poly1305:secret" + std::to_string(i)) + "@" +
                   host + ":8388" + name;
        default:
            return "hy2://auth" + std::to_string(i) + "@" + host + ":443?sni=" + host + name;
    }
}

// The address cycles through 1 to 250 (249 gives 250, 250 gives 1 again), so beyond 250 links it
// is the id and host name that tell them apart. The padding must not be negative, because the cast
// would turn it into a huge length.
std::string paddedVlessLink(int i, int padding) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1234-4abc-8def-%012d", i, i);
    return "vless://" + std::string(id) + "@198.51.100." + std::to_string(i % 250 + 1) +
           ":443?encryption=none&security=tls&sni=edge" + std::to_string(i) +
           ".example.com&type=ws&host=edge" + std::to_string(i) + ".example.com&path=%2F" +
           std::string(static_cast<std::size_t>(padding), 'p') + "#Server%20" + std::to_string(i);
}

}  // namespace pyxol::bench
