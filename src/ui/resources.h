// The dialog templates: the status dialog (2000) and the about box (1000).
#pragma once

#include "platform/window.h"

namespace mirrovel {

constexpr int kStatusDialogResource = 2000;
constexpr int kAboutDialogResource = 1000;
constexpr int kIconResource = 300;

const win::DialogTemplate& StatusDialogTemplate();
const win::DialogTemplate& AboutDialogTemplate();

}  // namespace mirrovel
