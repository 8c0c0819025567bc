// Addresses of the build: the core and the interface are built with the same settings (CMake
// hands them to the interface's build as VITE_ variables); ui/build-settings.json holds the
// defaults of both.
import defaults from '../../build-settings.json';

const env = import.meta.env;
const setting = (value: string | undefined, fallback: string): string => (value ? value : fallback);

export const REPOSITORY_URL = setting(env.VITE_TAVRIN_REPOSITORY_URL, defaults.repositoryUrl);
// The same settings the core uses for room signaling and for the release feed.
export const SIGNALING_URL = setting(env.VITE_TAVRIN_SIGNALING_URL, defaults.signalingUrl);
export const UPDATE_HOST_URL = setting(env.VITE_TAVRIN_UPDATE_HOST_URL, defaults.updateHost);
export const UPDATE_FEED_URL = `${UPDATE_HOST_URL}/v1/feed/tavrin/latest.json`;
// The repository's releases on the code host's API; release notes are read from "/tags/v{version}".
export const RELEASES_API_URL = setting(env.VITE_TAVRIN_RELEASES_API_URL, defaults.releasesApiUrl);
// The maker's website, web application and support address (the About dialog).
export const WEBSITE_URL = setting(env.VITE_TAVRIN_WEBSITE_URL, defaults.websiteUrl);
export const ACCOUNT_URL = setting(env.VITE_TAVRIN_ACCOUNT_URL, defaults.accountUrl);
export const SUPPORT_EMAIL = setting(env.VITE_TAVRIN_SUPPORT_EMAIL, defaults.supportEmail);
