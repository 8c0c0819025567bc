// Ten meters fed at 30 Hz from the preview feed; the page records animation-frame intervals.
import { mount } from 'svelte';
import './probe.css';
import { installPreviewBridge } from '$lib/preview/previewBridge';
import Probe from './Probe.svelte';

installPreviewBridge();
mount(Probe, { target: document.getElementById('app')! });
