// The on/off switch reading "Enabled" or "Disabled"; at most 60 px wide in a layout.
ToggleButtonBase {
    on_text: "Enabled"
    off_text: "Disabled"
    maximum_width: 60
}
