// Puts the checkout and the shift screens into the frame: the pages, the
// open-shift form, the palette and the hooks that bind the cart and start
// the scanner.
import { registerPage } from '../../app';
import { frameHooks } from '../../shell/desktop';
import { CheckoutPage } from './CheckoutPage';
import { openPalette } from './Palette';
import { installCheckout } from './services';
import { ShiftsPage } from '../shifts/ShiftsPage';

installCheckout();
frameHooks.openPalette = openPalette;
registerPage('checkout', CheckoutPage);
registerPage('shifts', ShiftsPage);
