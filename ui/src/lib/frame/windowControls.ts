// The current window's buttons: sent without waiting for the shell's answer.
import { invoke } from '$lib/core/shell';

const LABEL = 'main';

export const minimizeWindow = () => void invoke('plugin:window|minimize', { label: LABEL }).catch(() => {});
export const toggleMaximizeWindow = () => void invoke('plugin:window|toggle_maximize', { label: LABEL }).catch(() => {});
export const closeWindow = () => void invoke('plugin:window|close', { label: LABEL }).catch(() => {});
