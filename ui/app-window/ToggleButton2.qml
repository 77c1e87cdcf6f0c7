// The on/off switch reading "Stop" or "Start", with no width limit.
ToggleButtonBase {
    on_text: "Stop"
    off_text: "Start"
}
