// The workspace scope the sign-in status names: its organization and selected team, when both are there.
import type { AuthStatus } from '$lib/core/commands';
import { toScope, type PipelineScope } from '$lib/pipelines/PipelineDocument';

export function workspaceScope(status: AuthStatus): PipelineScope | null {
  return toScope({ organizationId: status.organization?.id, teamId: status.selectedTeamId });
}
