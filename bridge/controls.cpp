/*
 * Gives each control its name, its published properties and the route its text takes. The text
 * lives in the control until a peer is attached and in the peer after that. Each constructor sets
 * its text before publishing, so the published getter reads the same text the control holds. The
 * log publishes nothing and keeps its own lines until a memo peer takes them over.
 */
#include "bridge/controls.hpp"

#include <utility>

namespace marquo {

TControl::TControl(TComponent *anOwner, std::u16string aName, TBounds aBounds, int aTabOrder)
    : TComponent(anOwner), Bounds(aBounds), TabOrder(aTabOrder) {
  SetName(std::move(aName));
}

// Once a peer exists, FText is no longer read, so it keeps only what was set before the handover.
std::u16string TControl::Text() const { return FPeer ? FPeer->GetText() : FText; }

void TControl::SetText(const std::u16string &aText) {
  if (FPeer)
    FPeer->SetText(aText);
  else
    FText = aText;
}

void TControl::SetPeer(std::unique_ptr<TControlPeer> aPeer) {
  // The widget starts with what the control shows now, so handing over
  // never loses a text that was set before the widget existed.
  const std::u16string text = Text();
  FPeer = std::move(aPeer);
  // A null aPeer leaves the control without a peer, and nothing is copied back into FText.
  if (FPeer)
    FPeer->SetText(text);
}

TLabel::TLabel(TComponent *anOwner, std::u16string aName, std::u16string aCaption, TBounds aBounds)
    : TControl(anOwner, std::move(aName), aBounds) {
  // No peer exists yet, so the caption goes into FText.
  SetText(aCaption);
  PublishText(
      u"Caption", [this] { return Text(); },
      [this](const std::u16string &aValue) { SetText(aValue); });
}

TEdit::TEdit(TComponent *anOwner, std::u16string aName, std::u16string aText, TBounds aBounds,
             int aTabOrder)
    : TControl(anOwner, std::move(aName), aBounds, aTabOrder) {
  SetText(aText);
  PublishText(
      u"Text", [this] { return Text(); },
      [this](const std::u16string &aValue) { SetText(aValue); });
}

TButton::TButton(TComponent *anOwner, std::u16string aName, std::u16string aCaption,
                 TBounds aBounds, int aTabOrder)
    : TControl(anOwner, std::move(aName), aBounds, aTabOrder) {
  SetText(aCaption);
  PublishText(
      u"Caption", [this] { return Text(); },
      [this](const std::u16string &aValue) { SetText(aValue); });
}

TMemo::TMemo(TComponent *anOwner, std::u16string aName, std::vector<std::u16string> aLines,
             TBounds aBounds, int aTabOrder)
    : TControl(anOwner, std::move(aName), aBounds, aTabOrder), FLines(std::move(aLines)) {}

void TMemo::AppendLine(const std::u16string &aLine) {
  // With a memo peer the line goes only to the widget, so Lines() stops growing after the
  // handover.
  if (FMemoPeer != nullptr)
    FMemoPeer->AppendLine(aLine);
  else
    FLines.push_back(aLine);
}

// For the lines {"a", "b"} this gives "a\r\nb", with no CR LF at the end; no lines give an empty
// text.
std::u16string TMemo::JoinedText() const {
  std::u16string text;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    if (i != 0)
      text += u"\r\n";
    text += FLines[i];
  }
  return text;
}

void TMemo::SetMemoPeer(std::unique_ptr<TMemoPeer> aPeer) {
  // The widget takes over the log with every line it has so far as its
  // starting text; from then on it keeps the lines itself.
  if (FMemoPeer == nullptr)
    SetText(JoinedText());
  FLines.clear();
  // The raw pointer is taken before the move empties aPeer; FPeer then owns what it points to.
  FMemoPeer = aPeer.get();
  SetPeer(std::move(aPeer));
}

TMenuItem::TMenuItem(TComponent *anOwner, std::u16string aName, std::u16string aCaption)
    : TComponent(anOwner), Caption(std::move(aCaption)) {
  SetName(std::move(aName));
  PublishBoolean(
      u"Checked", [this] { return Checked; }, [this](bool aValue) { Checked = aValue; });
}

TPopupMenu::TPopupMenu(TComponent *anOwner, std::u16string aName) : TComponent(anOwner) {
  SetName(std::move(aName));
}

TTrayIcon::TTrayIcon(TComponent *anOwner, std::u16string aName) : TComponent(anOwner) {
  SetName(std::move(aName));
}

} // namespace marquo
