#pragma once

class QVBoxLayout;
class QWidget;

// A page whose form can be taller than its tab: the page gets a frameless,
// resizable scroll area, and the returned layout (no margins of its own) is
// where the page builds its rows. The page's own layout keeps the style's
// margins and may take rows below the scroll area that stay in view. The wheel
// over an unfocused spin box or combo box scrolls the page, not the field.
namespace ScrollPage {

QVBoxLayout* wrap(QWidget* page);

} // namespace ScrollPage
