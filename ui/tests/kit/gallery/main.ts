// A page of the shared widgets for the browser tests' screenshots; the fake core is in the page
// before this runs.
import { mount } from 'svelte';
import './gallery.css';
import Gallery from './Gallery.svelte';

mount(Gallery, { target: document.getElementById('app')! });
