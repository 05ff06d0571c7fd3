/*
 * Checks a frameless window's behaviour from the host's side: a MethodChannel on the same
 * messenger as the frame stands in for the native host and logs the name of each call it receives.
 * The fixture builds a page with one widget of each kind a press can land on, then sends hand-made
 * mouse events or button clicks. The tests compare the logged names with what should have been
 * asked, after letting the event loop run so that pending calls arrive.
 */
#include "app/ui/windows_window_frame.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/method_channel.h"
#include "engine/native_contract.h"
#include "tests/support/test_support.h"

namespace pyxol {
namespace {

using namespace std::chrono_literals;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        _host = std::make_unique<MethodChannel>(&_messenger, native::channelName);
        // Answers every call with success, whatever its name, so an unexpected request shows up in
        // `calls` instead of failing here.
        _host->setMethodCallHandler([this](const MethodCall& call, std::shared_ptr<MethodReply> r) {
            calls.push_back(call.method);
            r->success();
        });
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        button = new QPushButton("Подключить", page);
        edit = new QLineEdit(page);
        list = new QListWidget(page);
        list->addItem("server");
        link = new QLabel("<a href='https://example.com'>link</a>", page);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        hand = new QLabel("card", page);
        // Differs from the plain label below mainly by its cursor, so its case shows that the
        // cursor alone rules out a drag.
        hand->setCursor(Qt::PointingHandCursor);
        layout->addWidget(button);
        layout->addWidget(edit);
        layout->addWidget(list);
        layout->addWidget(link);
        layout->addWidget(hand);
        layout->addStretch(1);
        empty = new QLabel("plain text", page);
        layout->addWidget(empty);
        frame = std::make_unique<WindowsWindowFrame>(page, &_messenger);
        frame->resize(600, 500);
        // Showing the frame activates the layouts, which gives the widgets the real sizes that
        // dragAfter() takes its press point from.
        frame->show();
        test::spinFor(20ms);
    }

    // The parameter `button` hides the fixture's field of the same name. sendEvent() delivers
    // synchronously, so the event can live on the stack.
    void mouse(QEvent::Type type, QWidget* target, QPointF local, Qt::MouseButton button,
               Qt::MouseButtons buttons,
               Qt::MouseEventSource source = Qt::MouseEventNotSynthesized) {
        QMouseEvent event(type, local, local, target->mapToGlobal(local), button, buttons,
                          Qt::NoModifier, source);
        QApplication::sendEvent(target, &event);
    }

    // Presses on `target`, moves by `distance` pixels to the right and releases; the number of
    // drag requests the host saw.
    int dragAfter(QWidget* target, qreal distance, Qt::MouseButton b = Qt::LeftButton,
                  Qt::MouseEventSource source = Qt::MouseEventNotSynthesized) {
        // Drops what earlier cases logged, so the count belongs to this gesture alone.
        calls.clear();
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        mouse(QEvent::MouseButtonPress, target, at, b, b, source);
        // A move reports no button of its own, only the one held. The path goes through the
        // halfway point: a distance of 5 gives moves at 2.5 and 5, then one at 15.
        mouse(QEvent::MouseMove, target, at + QPointF(distance / 2, 0), Qt::NoButton, b, source);
        mouse(QEvent::MouseMove, target, at + QPointF(distance, 0), Qt::NoButton, b, source);
        // Moving on after a drag started asks for no second one.
        if (distance >= WindowsWindowFrame::dragDistance)
            mouse(QEvent::MouseMove, target, at + QPointF(distance + 10, 0), Qt::NoButton, b,
                  source);
        mouse(QEvent::MouseButtonRelease, target, at + QPointF(distance, 0), b, Qt::NoButton,
              source);
        test::spinFor(20ms);
        return static_cast<int>(std::count(calls.begin(), calls.end(), "windowDrag"));
    }

    // Members are destroyed in reverse order, so the frame goes before the host channel, and both
    // before the messenger they use.
    Messenger _messenger;
    std::unique_ptr<MethodChannel> _host;
    std::vector<std::string> calls;
    std::unique_ptr<WindowsWindowFrame> frame;
    QPushButton* button;
    QLineEdit* edit;
    QListWidget* list;
    QLabel* link;
    QLabel* hand;
    QLabel* empty;
};

TEST_F(FrameTest, OnlyAPressOnEmptySpaceFollowedByFivePixelsDrags) {
    struct Case {
        const char* what;
        QWidget* target;
        qreal distance;
        Qt::MouseButton button;
        Qt::MouseEventSource source;
        int drags;
    };
    // The first two rows pin the threshold from both sides: 4 pixels ask for nothing, 5 for
    // exactly one drag. The others go 20 pixels, so only the button, source or target can stop
    // them. The list is pressed on its viewport, which is the widget that receives mouse events in
    // a scroll area.
    const Case cases[] = {
        {"empty, 4 px", empty, 4, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"empty, 5 px (then more: still one)", empty, 5, Qt::LeftButton,
         Qt::MouseEventNotSynthesized, 1},
        {"empty, right button", empty, 20, Qt::RightButton, Qt::MouseEventNotSynthesized, 0},
        {"empty, touch", empty, 20, Qt::LeftButton, Qt::MouseEventSynthesizedBySystem, 0},
        {"button", button, 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"text field", edit, 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"list", list->viewport(), 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"link", link, 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"pointing hand", hand, 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
        {"frame button", frame->closeButton(), 20, Qt::LeftButton, Qt::MouseEventNotSynthesized, 0},
    };
    // All cases share one frame, so each gesture must end with its release before the next begins.
    for (const auto& c : cases)
        EXPECT_EQ(dragAfter(c.target, c.distance, c.button, c.source), c.drags) << c.what;
}

TEST_F(FrameTest, TheButtonsAskTheHostToMinimiseAndClose) {
    EXPECT_EQ(frame->minimizeButton()->size(), QSize(48, 36));
    // QRect::right() is x + width - 1, hence the extra 1: in a frame 600 wide, a margin of 8 puts
    // the last pixel column at 591.
    EXPECT_EQ(frame->closeButton()->geometry().right(), frame->width() - 8 - 1);
    EXPECT_EQ(frame->closeButton()->y(), 8);
    EXPECT_EQ(frame->minimizeButton()->toolTip(), "Свернуть");
    EXPECT_EQ(frame->closeButton()->toolTip(), "Закрыть");
    calls.clear();
    frame->minimizeButton()->click();
    frame->closeButton()->click();
    test::spinFor(20ms);
    // Comparing the whole list also checks the order and that neither click sent anything more.
    EXPECT_EQ(calls, (std::vector<std::string>{"windowMinimize", "windowClose"}));
}

}  // namespace
}  // namespace pyxol
