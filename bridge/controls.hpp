// The main window's controls as components: labels, edit fields, buttons,
// the multi-line activity log, the notification-area icon and its menu.
//
// A control holds its design: its bounds in pixels at 96 dpi, its tab
// position and whether it is visible. Its text lives in the control itself
// until the platform's view gives it a peer (a real widget); from then on
// the peer holds the text and the control reads and writes it through the
// peer, so what the settings load and save is always what the user sees.
// Without a view (the headless program, the tests) the controls simply keep
// their texts in memory.
//
// The published properties are the ones the settings component looks for:
// an edit field publishes "Text", a menu item "Checked"; labels, buttons and
// the log publish "Caption" or nothing, so they are not kept in the settings
// file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "settings/component.hpp"

namespace marquo {

struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// The platform's widget behind a control. It holds the control's text once
// attached.
class TControlPeer {
public:
  virtual ~TControlPeer() = default;
  virtual std::u16string GetText() = 0;
  virtual void SetText(const std::u16string &aText) = 0;
};

// The widget behind the activity log, which is only ever appended to: a
// real text box appends at its end without rewriting the whole text.
class TMemoPeer : public TControlPeer {
public:
  virtual void AppendLine(const std::u16string &aLine) = 0;
};

class TControl : public TComponent {
public:
  TControl(TComponent *anOwner, std::u16string aName, TBounds aBounds, int aTabOrder = -1);

  TBounds Bounds;
  int TabOrder; // -1: not a tab stop
  bool Visible = true;

  // The design-time text, or the peer's text once there is one.
  std::u16string Text() const;
  void SetText(const std::u16string &aText);

  // Hands the control to a widget: the widget is given the current text and
  // holds it from now on. The control owns the peer.
  void SetPeer(std::unique_ptr<TControlPeer> aPeer);
  TControlPeer *Peer() const { return FPeer.get(); }

private:
  std::u16string FText;
  std::unique_ptr<TControlPeer> FPeer;
};

class TLabel : public TControl {
public:
  TLabel(TComponent *anOwner, std::u16string aName, std::u16string aCaption, TBounds aBounds);
};

// A single-line edit field. Its text is a kept setting.
class TEdit : public TControl {
public:
  TEdit(TComponent *anOwner, std::u16string aName, std::u16string aText, TBounds aBounds,
        int aTabOrder);
};

class TButton : public TControl {
public:
  TButton(TComponent *anOwner, std::u16string aName, std::u16string aCaption, TBounds aBounds,
          int aTabOrder);

  TNotifyEvent OnClick;
  void Click() { OnClick(*this); }
};

// The activity log: lines are only appended, one at a time at the end.
// Without a peer the lines are kept here.
class TMemo : public TControl {
public:
  TMemo(TComponent *anOwner, std::u16string aName, std::vector<std::u16string> aLines,
        TBounds aBounds, int aTabOrder);

  void AppendLine(const std::u16string &aLine);
  // The lines of a log without a peer; a peer keeps its own.
  const std::vector<std::u16string> &Lines() const { return FLines; }
  // The kept lines joined by CR LF, as a text box shows them.
  std::u16string JoinedText() const;

  // Hands the log to a widget, which starts with the lines kept so far.
  void SetMemoPeer(std::unique_ptr<TMemoPeer> aPeer);

private:
  std::vector<std::u16string> FLines;
  TMemoPeer *FMemoPeer = nullptr; // owned as the control's peer
};

class TMenuItem : public TComponent {
public:
  TMenuItem(TComponent *anOwner, std::u16string aName, std::u16string aCaption);

  std::u16string Caption;
  bool Checked = false; // a kept setting, though nothing sets it
  TNotifyEvent OnClick;
  void Click() { OnClick(*this); }
};

class TPopupMenu : public TComponent {
public:
  TPopupMenu(TComponent *anOwner, std::u16string aName);
  // The items in menu order; the owner of the menu owns them.
  std::vector<TMenuItem *> Items;
};

class TTrayIcon : public TComponent {
public:
  TTrayIcon(TComponent *anOwner, std::u16string aName);

  bool Visible = true;
  TPopupMenu *PopupMenu = nullptr;
  TNotifyEvent OnDblClick;
  void DblClick() { OnDblClick(*this); }
};

} // namespace marquo
