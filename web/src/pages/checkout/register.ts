// Puts the checkout into the frame: its page, the palette and the hooks that
// bind the cart and start the scanner.
import { registerPage } from '../../app';
import { frameHooks } from '../../shell/desktop';
import { CheckoutPage } from './CheckoutPage';
import { openPalette } from './Palette';
import { installCheckout } from './services';

installCheckout();
frameHooks.openPalette = openPalette;
registerPage('checkout', CheckoutPage);
