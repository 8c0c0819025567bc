// Bumped whenever the open editor's history moves, so title-bar widgets re-read canUndo/canRedo.
export const historyRevision = $state({ value: 0 });
