// pyxol-cli qr IMAGE: the import text in a QR-code picture (PNG or JPEG; "-" reads standard
// input). Prints {"kind": "qr", "text": "…"}, or {"error": code} with exit code 1.

#include <QString>

#include <iostream>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QFileInfo>

#include "app/importing/qr_image_reader.h"
#include "cli/cli_command.h"

namespace {

constexpr const char* usage = "qr IMAGE";

int run(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return pyxol::cli::usageError(usage);
    pyxol::QrReadResult result;
    if (args.front() == "-") {
        // One byte past the limit is enough to know that the picture is too large.
        std::string bytes(static_cast<std::size_t>(pyxol::qrLimits::maxImageBytes + 1), '\0');
        std::cin.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(std::cin.gcount()));
        result = QCoro::waitFor(pyxol::readQrImage(QByteArray::fromStdString(bytes)));
    } else {
        const QFileInfo file(QString::fromStdString(args.front()));
        if (!file.isFile() || !file.isReadable())
            return pyxol::cli::printError("file_unreadable", {{"file", args.front()}});
        result = QCoro::waitFor(pyxol::readQrImageFile(QString::fromStdString(args.front())));
    }
    if (result.failure)
        return pyxol::cli::printError(result.failure->code);
    const nlohmann::json out{{"kind", "qr"}, {"text", *result.text}};
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}

const pyxol::cli::Registration registration{{"qr", usage, run}};

}  // namespace
