import { mount } from 'svelte';
import MainPage from './MainPage.svelte';
import ErrorPage from './ErrorPage.svelte';

// The page has a single route; any other address shows the error view.
if (location.pathname === '/') {
  mount(MainPage, { target: document.body });
} else {
  mount(ErrorPage, { target: document.body, props: { status: 404, message: 'Not Found' } });
}
